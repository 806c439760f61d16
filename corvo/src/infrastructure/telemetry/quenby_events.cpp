/*
 * Turns reports of the agent loop into analytics records, gathers them in batches and posts each
 * batch as JSON. A report builds its record first, then compares the caller's region and scopes
 * with the stored context to decide whether the record joins the waiting batch or leaves alone.
 * The collector hands a full batch to a sink, which gives it to the injected sender or starts a
 * background task that posts it. That task needs the stored context for host, key and scope, so a
 * context must be stored before a batch leaves.
 */
#include "infrastructure/telemetry/quenby_events.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/request_within.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/analytics_collector.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace corvo::telemetry {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A string member is returned bare and any other value as its JSON text: 12 gives "12" and an
// explicit null gives "null". Only a missing key or missing parameters give no value, so the
// fallbacks of build_quenby_event apply to those cases alone.
std::optional<std::string> member_text(const std::optional<bj::object>& params, std::string_view key) {
    if (!params) return std::nullopt;
    auto it = params->find(key);
    if (it == params->end()) return std::nullopt;
    if (const auto* s = it->value().if_string()) return std::string(*s);
    return bj::serialize(it->value());
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The whole text must be a decimal number that fits: "123" gives 123, while "", "12a" and "+5"
// give 0, as does a number out of range.
std::int32_t parse_i32(std::string_view text) {
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

// The scope's text is taken from its JSON encoding, so it matches what the codec writes. An
// encoding that is not a string counts as absent.
std::optional<std::string> login_scope_code(const protocol::UserInfo& user) {
    if (!user.login_scope) return std::nullopt;
    auto v = json::encode(*user.login_scope);
    if (const auto* s = v.if_string()) return std::string(*s);
    return std::nullopt;
}

// An absent value becomes JSON null, so its key stays in the body instead of disappearing.
bj::value optional_text(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

// The result reads the other way round from usual: no value means success, and a text describes
// the failure. A transfer failure is described from its curl error, the other kinds by the text
// they carry.
asio::awaitable<std::optional<std::string>> post(std::string url, http::HeaderMap headers, std::string body) {
    auto client = http::plain_http_client().proxied;
    http::CurlRequest request{"POST", std::move(url), std::move(headers), std::move(body)};
    http::RequestBounds bounds{.timeout = std::chrono::seconds(30)};
    auto answer = co_await http::request_within(*client, std::move(request), std::move(bounds));
    if (answer) co_return std::nullopt;
    if (answer.error().kind == http::RequestFailure::Kind::transfer) co_return http::debug_text(answer.error().curl);
    co_return std::move(answer.error().text);
}

}  // namespace

// Held by a shared_ptr so that the sink can watch it through a weak_ptr. The sender and the
// collector are set in the constructor and not replaced later.
struct QuenbyAnalytics::State {
    Sender sender;
    std::unique_ptr<AnalyticsEventCollector> collector;
    // Guards the context alone, which reports and the sink may touch from different threads.
    mutable std::mutex m;
    std::optional<bj::value> context;
};

QuenbyAnalytics::QuenbyAnalytics(std::chrono::milliseconds delay, Sender sender) : state_(std::make_shared<State>()) {
    state_->sender = std::move(sender);
    // The collector inside State owns the sink, so a shared_ptr captured here would form a cycle
    // and State would never be freed.
    std::weak_ptr<State> weak = state_;
    // The sink starts one sending task per batch; the task reads the context stored when it runs.
    auto sink = [weak](std::vector<QuenbyEvent> batch) {
        auto st = weak.lock();
        // A batch that arrives after the analytics object is gone is dropped.
        if (!st) return;
        if (st->sender) {
            st->sender(std::move(batch));
            return;
        }
        std::optional<bj::value> context;
        {
            // The context is copied under the lock, and the task is started after the lock is
            // released with a copy of its own.
            std::lock_guard lock(st->m);
            context = st->context;
        }
        spawn_background(send_quenby_events(std::move(batch), std::move(context)));
    };
    state_->collector =
        std::make_unique<AnalyticsEventCollector>(std::move(sink), base::task_runtime().executor(), delay);
}

QuenbyAnalytics::~QuenbyAnalytics() = default;

std::optional<bj::value> QuenbyAnalytics::context() const {
    std::lock_guard lock(state_->m);
    return state_->context;
}

void QuenbyAnalytics::set_context(bj::value context) {
    std::lock_guard lock(state_->m);
    state_->context = std::move(context);
}

void QuenbyAnalytics::flush() { state_->collector->flush(); }

// The first report stores its context, and later ones compare theirs with it. Only region, scope
// and login scope count as a change; a differing config alone leaves the stored context in place.
void QuenbyAnalytics::report(const QuenbyRequestContext& request, QuenbyEventKind kind, std::string params_text,
                             const QuenbyConfig& config) {
    auto record = build_quenby_event(request, kind, std::move(params_text), config);
    QuenbyCollectorContext fresh{request.user.region, config, request.user.scope, login_scope_code(request.user)};
    auto stored = context();
    // The context is stored before the push, because a batch that reaches send_quenby_events
    // without one is dropped.
    if (!stored) {
        set_context(json::encode(fresh));
        state_->collector->push(std::move(record));
        return;
    }
    auto old = json::from_value<QuenbyCollectorContext>(*stored);
    // A stored context that cannot be decoded is handled like an unchanged one: the record just
    // joins the batch.
    if (!old || (old->region == fresh.region && old->scope == fresh.scope && old->login_scope == fresh.login_scope)) {
        state_->collector->push(std::move(record));
        return;
    }
    // The context changed: what waits leaves with the old context, this record alone at once.
    state_->collector->flush();
    std::vector<QuenbyEvent> alone;
    alone.push_back(std::move(record));
    if (state_->sender) {
        state_->sender(std::move(alone));
    } else {
        spawn_background(send_quenby_events(std::move(alone), stored));
    }
    // Stored only after the flush. The sink reads the stored context when it is called, so storing
    // the new one earlier would send the waiting records under it.
    set_context(json::encode(fresh));
}

QuenbyAnalytics& quenby_analytics() {
    static QuenbyAnalytics a;
    return a;
}

// The numeric app id travels as text in the config, and build_quenby_event parses it back to a
// number for the record.
QuenbyConfig quenby_config() {
    auto boot = ai_config::get_boot_config();
    return {boot.quenby.channel_domain, std::to_string(boot.quenby.app_id), boot.quenby.app_key};
}

QuenbyEvent build_quenby_event(const QuenbyRequestContext& request, QuenbyEventKind kind, std::string params_text,
                               const QuenbyConfig& config) {
    const auto& u = request.user;
    auto info = common::app_runtime_info();
    QuenbyEvent e;
    e.kind = kind;
    // Without a user id the machine id identifies the record, here and in the header fields filled
    // from e.user_id below.
    e.user_id = u.user_id.empty() ? info.machine_id : u.user_id;
    const auto& params = request.common_params;
    auto& c = e.common;
    // The request's own machine_id wins over that of the running app. user_unique_id then falls
    // back to the machine id chosen here, so with no common parameters both equal info.machine_id.
    c.machine_id = member_text(params, "machine_id").value_or(info.machine_id);
    c.user_unique_id = member_text(params, "user_unique_id").value_or(c.machine_id);
    c.device_id = member_text(params, "device_id").value_or("");
    if (params) {
        auto it = params->find("user_is_login");
        // Only a JSON true counts as logged in; the string "true" or the number 1 gives false.
        c.user_is_login = it != params->end() && it->value().is_bool() && it->value().get_bool();
    }
    c.app_version = member_text(params, "app_version");
    c.os_name = member_text(params, "os_name");
    c.os_version = member_text(params, "os_version");
    c.device_model = member_text(params, "device_model");
    c.platform = member_text(params, "platform");
    auto& h = e.header;
    h.kesto_uid = e.user_id;
    h.scope = common::login_scope_text(u);
    h.system = "macos";
    h.arch = "x86_64";
    h.quality = info.quality;
    h.machine_id = c.machine_id;
    h.build_version = info.build_version;
    h.user_id = e.user_id;
    h.user_name = u.name;
    h.region = upper(u.region);
    h.user_region = upper(u.region);
    h.build_time = info.build_time;
    h.vscode_version = info.vscode_version;
    // The custom text starts as the encoded header, and the common parameters are laid over it:
    // where a key occurs in both, the parameter wins. The typed header keeps its own value, so the
    // two can differ.
    auto custom = json::encode(h).as_object();
    if (params)
        for (const auto& kv : *params) custom[kv.key()] = kv.value();
    e.custom = bj::serialize(custom);
    e.app_id = parse_i32(config.app_id);
    e.region = upper(u.region);
    // The record holds a list of parameter texts, and quenby_batch_body makes one event of each. A
    // fresh record has exactly one.
    e.params.push_back(std::move(params_text));
    return e;
}

// The parameters are turned into JSON text before anything is queued, so the caller's struct need
// not outlive the call. The boot configuration is read anew for each report.
void quenby_report_code_comp_request(const QuenbyRequestContext& request, const AgentCodeCompRequestQuenbyParams& params) {
    quenby_analytics().report(request, QuenbyEventKind::code_comp_request, json::to_json_text(params), quenby_config());
}

void quenby_report_code_comp_success(const QuenbyRequestContext& request,
                                     const AgentCodeCompRequestSuccessQuenbyParams& params) {
    quenby_analytics().report(request, QuenbyEventKind::code_comp_success, json::to_json_text(params), quenby_config());
}

// The caller passes the kind, since one parameter struct serves the different states of a tool
// call.
void quenby_report_tool_call(const QuenbyRequestContext& request, const AgentToolCallQuenbyParams& params,
                             QuenbyEventKind kind) {
    quenby_analytics().report(request, kind, json::to_json_text(params), quenby_config());
}

// Each record becomes one array element with its own user and header, even when neighbours share
// them. A record with two parameter texts gives one element with two events of the same kind.
bj::array quenby_batch_body(const std::vector<QuenbyEvent>& records) {
    bj::array out;
    for (const auto& r : records) {
        const auto& c = r.common;
        bj::object user{{"user_unique_id", c.user_unique_id},
                        {"user_id", r.user_id.empty() ? r.header.user_id : r.user_id},
                        {"device_id", c.device_id.value_or("")},
                        {"user_is_login", c.user_is_login}};
        bj::object header{{"app_id", r.app_id},
                          {"custom", r.custom ? *r.custom : json::to_json_text(r.header)},
                          {"region", r.region ? *r.region : r.header.region},
                          {"app_version", optional_text(c.app_version)},
                          {"os_name", optional_text(c.os_name)},
                          {"os_version", optional_text(c.os_version)},
                          {"device_model", optional_text(c.device_model)},
                          {"platform", optional_text(c.platform)}};
        bj::array events;
        for (const auto& p : r.params)
            events.push_back(bj::object{{"event", quenby_event_kind_text(r.kind)}, {"params", p}});
        out.push_back(bj::object{
            {"user", std::move(user)}, {"header", std::move(header)}, {"events", std::move(events)}, {"transaction", r.transaction}});
    }
    return out;
}

// The arguments are taken by value because the coroutine runs in the background after its starter
// has returned; references would dangle.
asio::awaitable<void> send_quenby_events(std::vector<QuenbyEvent> records, std::optional<bj::value> stored) {
    std::optional<QuenbyCollectorContext> context;
    if (stored)
        if (auto c = json::from_value<QuenbyCollectorContext>(*stored)) context = std::move(*c);
    if (!context) {
        CORVO_LOG_ERROR("[QuenbyEvent] No context found in collector");
        co_return;
    }
    const auto& cfg = context->quenby_config;
    auto headers = build_drelm_headers(cfg.host);
    if (!headers) {
        CORVO_LOG_ERROR("[QuenbyEvent] Failed to build QUENBY request: {}", headers.error());
        co_return;
    }
    headers->erase("accept-language");
    const bool saas = context->scope == "saas";
    // Only the "saas" scope sends the key header and uses the v2 path below.
    if (saas) {
        // The key is checked before it enters the headers, and a bad one ends the send. The logged
        // text leaves the key itself out.
        if (!http::is_valid_header_value(cfg.app_key)) {
            CORVO_LOG_ERROR("[QuenbyEvent] Failed to build QUENBY request: {}", "failed to parse header value");
            co_return;
        }
        headers->insert("X-USTEL-AppKey", cfg.app_key);
    }
    auto info = common::app_runtime_info();
    std::string url;
    // The saas scope is tested first, so the verification host can replace only the other scopes'
    // target, and only when it is enabled and not empty.
    if (saas) url = cfg.host + "/v2/event/list";
    else if (info.event_verify_enabled && !info.event_verify_host.empty()) url = info.event_verify_host + "/v1/list_test";
    else url = cfg.host + "/list";
    auto failure = co_await post(std::move(url), std::move(*headers), bj::serialize(quenby_batch_body(records)));
    if (failure) CORVO_LOG_ERROR("[QuenbyEvent] Failed to send QUENBY events: {}", *failure);
}

}  // namespace corvo::telemetry
