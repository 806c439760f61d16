/*
 * Turns finished spans into OTLP JSON and posts them in batches from a single worker thread.
 * Callers push spans into a bounded queue in a State shared by the exporter and the thread; the
 * thread takes up to one batch, builds the body and drives the request to its end on its own
 * io_context before it looks at the queue again. After a stop it empties the queue and is joined.
 * A batch that fails is logged and not queued again.
 */
#include "infrastructure/tracing/otlp_exporter.hpp"

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/request_within.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <future>
#include <optional>

#include <pthread.h>

namespace corvo::tracing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// OTLP JSON carries 64-bit times as decimal strings, and the field is unsigned, so a time before
// 1970 becomes "0".
std::string nanos_text(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return std::to_string(ns < 0 ? 0 : ns);
}

bj::object string_attribute(std::string_view key, std::string_view value) {
    return {{"key", key}, {"value", bj::object{{"stringValue", value}}}};
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

OtlpSettings otlp_settings_from_env(bool dev_mode) {
    OtlpSettings s;
    s.dev_mode = dev_mode;
    if (auto e = base::read_env_var(base::env::otlp_traces_endpoint); e && !e->empty()) {
        s.endpoint = *e;
    } else if (auto b = base::read_env_var(base::env::otlp_endpoint); b && !b->empty()) {
        // Trailing slashes go first, so a base ending in "/" or "//" still gets exactly one slash
        // before "v1".
        std::string base_url = *b;
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        s.endpoint = base_url + "/v1/traces";
    }
    if (auto h = base::read_env_var(base::env::otlp_headers)) {
        std::string_view rest = *h;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            // Splits at the first '=', so "k=a=b" gives the value "a=b". Items without a '=' or
            // starting with one are skipped: "a=1, b = 2,=x,c" yields only a:1 and b:2.
            if (auto eq = item.find('='); eq != std::string_view::npos && eq > 0)
                s.headers.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (auto t = base::env_u64(base::read_env_var(base::env::otlp_timeout)); t && *t > 0)
        s.timeout = base::wait_of_ms(*t);
    return s;
}

bj::object otlp_trace_body(const std::vector<OtlpSpan>& spans, bool dev_mode) {
    bj::array resource_attributes;
    resource_attributes.push_back(string_attribute("service.name", "corvo"));
    resource_attributes.push_back(string_attribute("service.version", "0.1.0"));
    resource_attributes.push_back(string_attribute("deployment.environment.name", dev_mode ? "develop" : "production"));
    bj::array list;
    for (const auto& s : spans) {
        bj::array attributes;
        for (const auto& [k, v] : s.attributes) attributes.push_back(string_attribute(k, v));
        bj::object span{{"traceId", s.trace_id},
                        {"spanId", s.span_id},
                        {"name", s.name},
                        {"kind", 1},
                        {"startTimeUnixNano", nanos_text(s.start)},
                        {"endTimeUnixNano", nanos_text(s.end)},
                        {"attributes", std::move(attributes)},
                        {"status", s.error ? bj::object{{"code", 2}} : bj::object{}}};
        if (!s.parent_span_id.empty()) span["parentSpanId"] = s.parent_span_id;
        list.push_back(std::move(span));
    }
    bj::object scope_spans{{"scope", bj::object{{"name", "tracing-otel-subscriber"}}}, {"spans", std::move(list)}};
    bj::object resource_spans{{"resource", bj::object{{"attributes", std::move(resource_attributes)}}},
                              {"scopeSpans", bj::array{std::move(scope_spans)}},
                              {"schemaUrl", "https://opentelemetry.io/schemas/1.28.0"}};
    return {{"resourceSpans", bj::array{std::move(resource_spans)}}};
}

// Held by shared_ptr from both the exporter and its thread. The mutex guards queue, due, stopping
// and dropped; settings is filled before the thread starts and not changed afterwards, so the
// thread reads it without the lock.
struct OtlpExporter::State {
    OtlpSettings settings;
    std::mutex m;
    std::condition_variable cv;
    std::deque<OtlpSpan> queue;
    // Set whenever the queue holds a span and empty otherwise, so an idle thread waits with no
    // time limit.
    std::optional<Clock::time_point> due;  // when the oldest waiting span must leave
    bool stopping = false;
    std::size_t dropped = 0;
};

namespace {

// Gives nothing on success, else the reason as text: the transport error, or for example "status
// 503" for an answer outside 200 to 299.
asio::awaitable<std::optional<std::string>> post(http::CurlClient& client, http::CurlRequest request,
                                                 std::chrono::milliseconds timeout) {
    http::RequestBounds bounds{.timeout = timeout};
    auto answer = co_await http::request_within(client, std::move(request), std::move(bounds));
    if (!answer) co_return std::move(answer.error().text);
    if (answer->status < 200 || answer->status >= 300) co_return "status " + std::to_string(answer->status);
    co_return std::nullopt;
}

void post_batch(asio::io_context& io, http::CurlClient& client, const OtlpSettings& settings, std::vector<OtlpSpan> spans) {
    http::HeaderMap headers;
    headers.insert("content-type", "application/json");
    for (const auto& [k, v] : settings.headers)
        if (http::is_valid_header_value(v)) headers.insert(k, v);
    auto body = bj::serialize(otlp_trace_body(spans, settings.dev_mode));
    http::CurlRequest request{"POST", settings.endpoint, std::move(headers), std::move(body)};
    std::optional<std::string> failure;
    bool done = false;
    // The handler writes to locals by reference, so this function has to keep running the
    // io_context until the handler has been called.
    asio::co_spawn(io, post(client, std::move(request), settings.timeout), [&](std::exception_ptr ep, std::optional<std::string> r) {
        failure = ep ? std::optional<std::string>("internal error") : std::move(r);
        done = true;
    });
    while (!done && io.run_one() > 0) {
    }
    // Running out of work puts the io_context in the stopped state, and a stopped context runs
    // nothing for the next batch until it is restarted.
    if (io.stopped()) io.restart();
    if (failure) CORVO_LOG_DEBUG("[otlp] trace export of {} spans failed: {}", spans.size(), *failure);
}

void exporter_thread(std::shared_ptr<OtlpExporter::State> st) {
    asio::io_context io{1};
    http::CurlClient client{io.get_executor(), http::proxy_url_from_env(), std::nullopt};
    for (;;) {
        std::vector<OtlpSpan> batch;
        bool last = false;
        {
            std::unique_lock lock(st->m);
            for (;;) {
                if (st->stopping || st->queue.size() >= st->settings.max_batch) break;
                if (st->due && Clock::now() >= *st->due) break;
                if (st->due) st->cv.wait_until(lock, *st->due);
                else st->cv.wait(lock);
            }
            // After a stop the loop keeps taking batches until one pass finds nothing: with 1200
            // spans waiting and a batch size of 512 it posts 512, 512 and 176, then returns on the
            // empty fourth pass.
            last = st->stopping;
            while (!st->queue.empty() && batch.size() < st->settings.max_batch) {
                batch.push_back(std::move(st->queue.front()));
                st->queue.pop_front();
            }
            // Spans left behind by a full batch get a fresh delay counted from now.
            if (st->queue.empty()) st->due.reset();
            else st->due = Clock::now() + st->settings.schedule_delay;
            if (last && st->queue.empty() && batch.empty()) return;
        }
        // Posted outside the lock, so export_span does not wait for the network.
        if (!batch.empty()) post_batch(io, client, st->settings, std::move(batch));
    }
}

}  // namespace

std::shared_ptr<OtlpExporter> OtlpExporter::start(OtlpSettings settings) {
    auto st = std::make_shared<State>();
    st->settings = std::move(settings);
    std::shared_ptr<OtlpExporter> e(new OtlpExporter(st));
    // The thread holds the State and not the exporter; a reference to the exporter would keep its
    // destructor, which stops the thread, from running.
    e->thread_ = std::thread([st] {
        pthread_setname_np(pthread_self(), "otlp-export");
        exporter_thread(st);
    });
    return e;
}

OtlpExporter::~OtlpExporter() { shutdown(std::chrono::milliseconds(2000)); }

void OtlpExporter::export_span(OtlpSpan span) {
    {
        std::lock_guard lock(state_->m);
        // Spans arriving after the stop are discarded without being counted.
        if (state_->stopping) return;
        if (state_->queue.size() >= state_->settings.max_queue) {
            ++state_->dropped;
            return;
        }
        state_->queue.push_back(std::move(span));
        if (!state_->due) state_->due = Clock::now() + state_->settings.schedule_delay;
        // Wakes the thread only for the first span, which gives it a due time to wait for, and
        // once a batch is full; spans in between are covered by the wait already running.
        if (state_->queue.size() < state_->settings.max_batch && state_->queue.size() != 1) return;
    }
    state_->cv.notify_one();
}

bool OtlpExporter::shutdown(std::chrono::milliseconds within) {
    // Held through the join, so a second caller waits for the first and then finds nothing to
    // join.
    std::lock_guard join_lock(join_mutex_);
    if (!thread_.joinable()) return true;
    {
        std::lock_guard lock(state_->m);
        state_->stopping = true;
    }
    state_->cv.notify_one();
    // The last batch's request is bounded by the exporter's own time-out; the join follows it.
    (void)within;
    thread_.join();
    return true;
}

std::size_t OtlpExporter::dropped() const {
    std::lock_guard lock(state_->m);
    return state_->dropped;
}

}  // namespace corvo::tracing
