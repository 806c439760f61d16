/*
 * Carries a request from its arrival to its reply and the telemetry that follows. route() opens
 * the trace span and runs route_in_trace() within it, which builds the agent context, waits a
 * bounded time for the boot configuration to match the request's user, looks the service name up
 * in a table and hands over to dispatch(). Handlers come from the caller's service module or from
 * the process-wide default one. The telemetry extras are shared with the base handler and read
 * again once the handler has ended.
 */
#include "handler/router.hpp"

#include "ai_config/source.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "handler/agent/agent_handler.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/ckg.hpp"
#include "handler/core_memory/core_memory_handler.hpp"
#include "handler/docset/docset_handler.hpp"
#include "handler/dsl_agent.hpp"
#include "handler/ide/ide_handler.hpp"
#include "handler/snapshot.hpp"
#include "handler/inline_handlers.hpp"
#include "handler/model/model_handler.hpp"
#include "handler/multimodal.hpp"
#include "handler/revavedu/revavedu_handler.hpp"
#include "handler/sandbox.hpp"
#include "handler/skill_import/skill_import_handler.hpp"
#include "domain/records/adapter/llm_adapter.hpp"
#include "handler/service_handler.hpp"
#include "handler/status.hpp"
#include "handler/summary.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"
#include "infrastructure/common/rate_limiter.hpp"
#include "handler/user_configuration.hpp"
#include "handler/system_diagnosis.hpp"
#include "handler/git.hpp"
#include "handler/todo_list.hpp"
#include "handler/toolcall.hpp"
#include "handler/fast_apply.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/quenby.hpp"
#include "infrastructure/context/user_context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>

namespace corvo::handler {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The longest time the boot wait holds a request back; after it the request goes on whether or not
// the users match.
constexpr auto boot_wait_bound = std::chrono::seconds(3);

// A new service needs three things: a value here, a row in dispatch_table and a case in
// dispatch().
enum class Service {
    project, chat, model, toolcall, multimodal, snapshot, multi_root_path, task, ckg, ide, git, fast_apply, docset,
    agent, team_agent, system_diagnosis, configuration, todo_list, summary, privacy_mode, commercial, core_memory,
    dsl_agent, healthcheck, sandbox, skill_import, revavedu,
};

// The array size must follow the rows. An extra row fails to compile, but a removed one would
// leave a last pair with an empty name and the first enumerator, `project`, and a request with an
// empty service name would then match it.
constexpr std::array<std::pair<std::string_view, Service>, 27> dispatch_table{{
    {"project", Service::project},
    {"chat", Service::chat},
    {"model", Service::model},
    {"toolcall", Service::toolcall},
    {"multimodal", Service::multimodal},
    {"snapshot", Service::snapshot},
    {"multi_root_path", Service::multi_root_path},
    {"task", Service::task},
    {"ckg", Service::ckg},
    {"ide", Service::ide},
    {"git", Service::git},
    {"fast_apply", Service::fast_apply},
    {"docset", Service::docset},
    {"agent", Service::agent},
    {"team_agent", Service::team_agent},
    {"system_diagnosis", Service::system_diagnosis},
    {"configuration", Service::configuration},
    {"todo_list", Service::todo_list},
    {"summary", Service::summary},
    {"privacy_mode", Service::privacy_mode},
    {"commercial", Service::commercial},
    {"core_memory", Service::core_memory},
    {"dsl_agent", Service::dsl_agent},
    {"healthcheck", Service::healthcheck},
    {"sandbox", Service::sandbox},
    {"skill_import", Service::skill_import},
    {"revavedu", Service::revavedu},
}};

std::string debug_opt(const std::optional<std::string>& v) {
    return v ? "Some(" + json::debug_quoted(*v) + ")" : std::string("None");
}

// Holds a request until the boot configuration and the request agree on the user, or until the
// bound has passed. It returns nothing and refuses nothing: the outcome appears only in the event
// sent at the end, which is also sent when the first look was enough.
asio::awaitable<void> boot_config_wait(chat::AgentContext context, std::string service,
                                       std::string method) {
    auto started = std::chrono::steady_clock::now();
    std::uint32_t loops = 0;
    std::string result = "timeout";
    std::string reason;
    const std::string desired_user_id = context.user_info.user_id;
    auto timer = telemetry::start_drelm_timer();
    for (;;) {
        // Counts the looks at the configuration, so a metric of 1 means that no waiting took
        // place.
        ++loops;
        // Asked for before the configuration is read: a change that lands in between ends the wait.
        auto changed = ai_config::boot_config_changed().wait();
        auto config = ai_config::get_boot_config();
        bool logged_in = config.user_info.has_value();
        std::optional<std::string> cached;
        if (logged_in) cached = config.user_info->user_id;
        bool done = false;
        // Agreement means that neither side has a user, or that both have the same one. With a
        // desired "u1", a missing login or a cached "u2" keeps waiting, and so does a cached user
        // when the request names none, which ends up in the last branch.
        if (!logged_in && desired_user_id.empty()) {
            reason = "no desired_user_id and boot not logged in";
            result = "success";
            done = true;
        } else if (!logged_in) {
            reason = "not logged in but desired_user_id present";
        } else if (!desired_user_id.empty() && cached && *cached == desired_user_id) {
            reason = "logged in and user_id matches";
            result = "success";
            done = true;
        } else {
            reason = "logged in but user_id mismatch";
        }
        if (done) break;
        CORVO_LOG_INFO(
            "[Handler] boot config wait continue: service={}, method={}, logged_in={}, cached_user_id={}, "
            "desired_user_id={}",
            service, method, logged_in, debug_opt(cached), desired_user_id);
        // Checked only after the configuration has been read, so a change that arrives right at
        // the bound is still noticed. On a timeout the reason keeps the last state seen, such as
        // "not logged in but desired_user_id present", next to success = false.
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= boot_wait_bound) {
            result = "timeout";
            if (reason.empty()) reason = "timeout";
            break;
        }
        // The deadline counts from the start of the whole wait, not from this turn: a change after
        // one second leaves two for the next. An error from the wait is dropped, since the next
        // turn reads the configuration again and its elapsed check decides whether to stop.
        try {
            (void)co_await base::before(started + boot_wait_bound, std::move(changed));
        } catch (const boost::system::system_error&) {
        }
    }
    bj::object payload;
    payload["type"] = "boot_config_wait";
    payload["service"] = service;
    payload["method"] = method;
    payload["success"] = result == "success";
    payload["reason"] = reason;
    payload["desired_user_id"] = desired_user_id;
    bj::object metrics;
    metrics["loops"] = loops;
    const auto drelm_context = telemetry::drelm_context_of(context);
    telemetry::end_drelm_event_with_metrics(timer, nullptr, "kesto_corvo_boot_config_await", std::move(payload),
                                            std::move(metrics), &drelm_context);
}

// Reads a whole text as a 32-bit number. std::from_chars doesn't accept a leading plus, so one is
// removed first and "+12" gives 12. The end check refuses leftovers such as "12ab", and 2147483648
// is out of range; both give nullopt, as does an empty text.
std::optional<std::int32_t> parse_i32(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    if (s[0] == '+') s.remove_prefix(1);
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Taking the handler by value keeps it alive in this frame for as long as its coroutine runs, even
// after the caller has given up its own pointer.
asio::awaitable<void> run_service_handler(std::shared_ptr<ServiceHandler> handler, Request request,
                                          std::shared_ptr<BaseHandler> base,
                                          std::shared_ptr<const chat::AgentContext> context,
                                          base::CancellationToken disconnect) {
    co_await handler->handle(std::move(request), std::move(base), std::move(context), std::move(disconnect));
}

// Runs the chat against the client's disconnect notice, so that a chat nobody is listening to is
// cancelled. `context` is copied into the chat and not moved, because the log line below still
// reads it.
asio::awaitable<void> run_chat(std::shared_ptr<ServiceHandler> handler, Request request,
                               std::shared_ptr<BaseHandler> base, std::shared_ptr<const chat::AgentContext> context,
                               base::CancellationToken disconnect) {
    auto chat = run_service_handler(std::move(handler), std::move(request), std::move(base), context, disconnect);
    auto notice = disconnect.cancelled();
    // With `||` the side that completes first cancels the other. The result's index follows the
    // operands' order: 0 for the chat, 1 for the notice, so swapping them would turn the check
    // below around.
    auto race = std::move(chat) || std::move(notice);
    auto winner = co_await std::move(race);
    if (winner.index() == 1)
        CORVO_LOG_INFO("[ChatHandler] chat handler cancelled session_id: {}, disconnected",
                       debug_opt(context->chat_session_id));
}

// Fetches a handler by its interface and returns it as the common base type, so that dispatch()
// can keep any of them in one variable. H has to derive from ServiceHandler.
template <class H>
std::shared_ptr<ServiceHandler> outside(const BaseHandler& base) {
    return base.service<H>();
}

// `request` belongs to the awaiting caller, which keeps it until this ends; a request is large, and
// each coroutine taking it by value would move it twice.
asio::awaitable<void> dispatch(Service service, Request& request, std::shared_ptr<BaseHandler> base,
                               std::shared_ptr<const chat::AgentContext> context, base::CancellationToken disconnect) {
    std::shared_ptr<ServiceHandler> handler;
    // There are two kinds of cases. Those that choose a handler break and share the run after the
    // switch; the others await their own router and must return, because `handler` is still null
    // for them and the shared run would call through it.
    switch (service) {
        case Service::project:
        case Service::chat: {
            // Only project and chat requests set the user context, and it is in place before
            // either of them starts.
            co_await corvo::context::set_user_context(context->user_info, context->device_id);
            if (service == Service::chat) {
                // The lookup is a statement of its own because the next one moves `base` away.
                // Within a single call the order of the arguments isn't fixed, and the move could
                // come before the lookup.
                auto chat = outside<ChatHandler>(*base);
                co_await run_chat(std::move(chat), std::move(request), std::move(base), std::move(context),
                                  std::move(disconnect));
                co_return;
            }
            co_await project_router(std::move(request), std::move(base), std::move(context));
            co_return;
        }
        case Service::healthcheck: co_await healthcheck_router(request, std::move(base)); co_return;
        case Service::privacy_mode:
            co_await privacy_mode_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::commercial:
            co_await commercial_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::model: handler = outside<ModelHandler>(*base); break;
        case Service::multimodal: handler = outside<MultimodalHandler>(*base); break;
        case Service::snapshot: handler = outside<SnapshotHandler>(*base); break;
        case Service::ckg: handler = outside<CKGHandler>(*base); break;
        case Service::ide: handler = outside<IDEHandler>(*base); break;
        case Service::docset: handler = outside<DocsetHandler>(*base); break;
        case Service::agent: handler = outside<AgentHandler>(*base); break;
        case Service::todo_list: handler = outside<TodoListHandler>(*base); break;
        case Service::core_memory: handler = outside<CoreMemoryHandler>(*base); break;
        case Service::dsl_agent: handler = outside<DSLAgentHandler>(*base); break;
        case Service::sandbox: handler = outside<SandboxHandler>(*base); break;
        case Service::skill_import: handler = outside<SkillImportHandler>(*base); break;
        // Has a case of its own so that the extra span stays in scope until the handler has
        // finished; with a break it would end before the handler started.
        case Service::revavedu: {
            base::Span span("router");
            auto wiki = outside<RevaveduHandler>(*base);
            co_await run_service_handler(std::move(wiki), std::move(request), std::move(base), std::move(context),
                                         std::move(disconnect));
            co_return;
        }
        case Service::toolcall:
            co_await toolcall_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::multi_root_path:
            co_await multi_root_path_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::task:
            co_await task_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::git:
            co_await git_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::fast_apply:
            co_await fast_apply_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::team_agent:
            co_await team_agent_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::system_diagnosis:
            co_await system_diagnosis_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::configuration:
            co_await user_configuration_router(std::move(request), std::move(base), std::move(context));
            co_return;
        case Service::summary: co_await summary_router(std::move(request), std::move(base)); co_return;
    }
    // Reached only by the cases that chose a handler and left the switch with a break.
    co_await run_service_handler(std::move(handler), std::move(request), std::move(base), std::move(context),
                                 std::move(disconnect));
}

}  // namespace

// Gathers what handlers need to know about the caller from the request's client info, user info
// and params. The request is only read, never moved from, as the router still logs it and hands it
// to a handler afterwards.
chat::AgentContext build_agent_context(const Request& request) {
    const auto& ci = request.client_info;
    chat::AgentContext c;
    c.user_info = request.user_info;
    // Overwrites the region copied with the user info one line earlier, so a region sent in the
    // request has no effect; the two lines must stay in this order.
    c.user_info.region = default_region();
    c.connect_session_id = ci.connect_session_id;
    c.language = ci.kesto_language;
    c.project_id = ci.project_id;
    c.workspace_folder = ci.workspace_folder;
    c.workspace_folders = ci.workspace_folders;
    c.chat_session_id = ci.chat_session_id;
    c.ruvo_env_name = ci.ruvo_env_name;
    c.version_code = ci.version_code;
    c.plugin_channel = ci.plugin_channel;
    c.common_params = request.common_params;
    c.streamlined_common_params = request.streamlined_common_params;
    c.custom_params = request.custom_params;
    c.terminal_info = ci.terminal_info;
    c.workspace_id = ci.workspace_id;
    c.device_id = ci.device_id;
    c.is_vond_mode = ci.is_vond_mode;
    c.git_repos = ci.git_repos;
    c.security_rules = ci.security_rules;
    // Blanks around the text are cut off, so " cloud_agent " still selects the cloud agent. Any
    // other text, including "Cloud_Agent" with capitals, means local. An absent or blank text
    // leaves the field at its default, which keeps "not stated" apart from an explicit choice.
    if (ci.agent_task_service_strategy) {
        std::string_view s = *ci.agent_task_service_strategy;
        auto b = s.find_first_not_of(" \t\r\n\f\v");
        if (b != std::string_view::npos) {
            s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
            c.agent_task_service_strategy =
                s == "cloud_agent" ? chat::AgentTaskServiceStrategy::cloud_agent : chat::AgentTaskServiceStrategy::local;
        }
    }
    c.enable_decouple_model_extra_config = ci.enable_decouple_model_extra_config;
    c.is_evaluation = ci.is_evaluation;
    // The two A/B fields are carried over only when the traffic type is exactly "eval"; for other
    // requests they are ignored even if sent.
    if (ci.request_traffic_type && *ci.request_traffic_type == "eval")
        c.evaluation_traffic_control = chat::EvaluationTrafficControl{ci.ab_force_vids, ci.ab_autotest_advanced_mode};
    c.is_worktree = ci.is_worktree;
    c.original_workspace_folder = ci.original_workspace_folder;
    c.is_workspace_folder_changed = ci.is_workspace_folder_changed;
    c.runtime_environment_list = ci.runtime_environment_list;
    return c;
}

// The first call builds the module and concurrent first calls wait for it, as the language
// guarantees for a local static. Later calls only copy the pointer, so requests using the default
// share one set of handlers.
std::shared_ptr<const ServiceModule> default_service_module() {
    // Never destroyed: requests may still run while the process exits.
    static const auto* module = new std::shared_ptr<const ServiceModule>([] {
        auto m = std::make_shared<ServiceModule>();
        // Entries are stored under the interface's pointer type, not the implementation's, because
        // the interface is what callers ask for. A service that dispatch() fetches through
        // outside() needs its entry here to work with the default module.
        m->set_global<std::shared_ptr<ChatHandler>>(std::make_shared<ChatHandlerImpl>());
        m->set_global<std::shared_ptr<TodoListHandler>>(std::make_shared<TodoListHandlerImpl>());
        m->set_global<std::shared_ptr<ModelHandler>>(std::make_shared<ModelRequestHandler>());
        m->set_global<std::shared_ptr<AgentHandler>>(std::make_shared<AgentHandlerImpl>());
        m->set_global<std::shared_ptr<CoreMemoryHandler>>(std::make_shared<CoreMemoryHandlerImpl>());
        m->set_global<std::shared_ptr<DSLAgentHandler>>(std::make_shared<DSLAgentHandlerImpl>());
        m->set_global<std::shared_ptr<SkillImportHandler>>(std::make_shared<SkillImportHandlerImpl>());
        m->set_global<std::shared_ptr<CKGHandler>>(std::make_shared<CKGHandlerImpl>());
        m->set_global<std::shared_ptr<DocsetHandler>>(std::make_shared<DocsetHandlerImpl>());
        m->set_global<std::shared_ptr<RevaveduHandler>>(std::make_shared<RevaveduHandlerImpl>());
        m->set_global<std::shared_ptr<MultimodalHandler>>(std::make_shared<MultimodalHandlerImpl>());
        m->set_global<std::shared_ptr<SnapshotHandler>>(std::make_shared<SnapshotHandlerImpl>());
        m->set_global<std::shared_ptr<IDEHandler>>(std::make_shared<IDEHandlerImpl>());
        m->set_global<std::shared_ptr<SandboxHandler>>(std::make_shared<SandboxHandlerImpl>());
        m->set_global<std::shared_ptr<telemetry::QuenbyCollector>>(std::make_shared<telemetry::DroppingQuenbyCollector>());
        m->set_global<std::shared_ptr<adapter::LLMAdapter>>(std::make_shared<adapter::UnavailableLLMAdapter>());
        m->set_global<std::shared_ptr<queue::TaskQueueAdapter>>(std::make_shared<queue::HttpTaskQueueAdapter>());
        m->set_global<std::shared_ptr<common::RateLimiter>>(common::summary_rate_limiter());
        return std::shared_ptr<const ServiceModule>(std::move(m));
    }());
    return *module;
}

namespace {

// `request` belongs to route(), which keeps it until this ends (see dispatch).
asio::awaitable<void> route_in_trace(Request& request, std::unique_ptr<ReplySender> sender,
                                     base::CancellationToken disconnect,
                                     std::shared_ptr<const HandlerContext> handler_context, std::string trace_id) {
    // A module supplied by the caller takes precedence; a null context, or one without services,
    // leads to the default module.
    auto services = handler_context && handler_context->services ? handler_context->services : default_service_module();
    auto context = std::make_shared<const chat::AgentContext>(build_agent_context(request));
    // Copied because dispatch() moves the request away, while both names are needed again for the
    // telemetry after the handler has finished.
    const std::string service = request.service;
    const std::string method = request.method;
    CORVO_LOG_INFO("route: service:{}, method:{}, connect_session_id:{}", service, method,
                   request.client_info.connect_session_id);
    // A health check is answered without waiting, even while the boot configuration doesn't match;
    // other services can be held up for the full bound here.
    if (service != "healthcheck") co_await boot_config_wait(*context, service, method);

    // Started after the boot wait, so cost_time leaves out the seconds spent there; that wait
    // reports its own event.
    auto timer = telemetry::start_drelm_timer();
    auto extras = std::make_shared<telemetry::DrelmExtras>();
    // The code starts at 0, which is what the event carries if nothing replaces it while the
    // request is handled.
    telemetry::set_drelm_event_extra(extras, "code", std::int32_t{0});
    auto base = std::make_shared<BaseHandler>(sender->clone_box(), extras, services, std::move(trace_id));

    std::optional<Service> matched;
    // Names are compared exactly, so "Chat" doesn't match "chat" and is answered as an unknown
    // service.
    for (const auto& [name, s] : dispatch_table)
        if (name == service) {
            matched = s;
            break;
        }
    if (matched) {
        // `base` is given up here, but `context` is passed as a copy of the pointer because the
        // closing event still needs it.
        co_await dispatch(*matched, request, std::move(base), context, std::move(disconnect));
    } else {
        // Nothing has moved from the request on this path, so it can still be logged whole.
        CORVO_LOG_WARN("unknown service request: {}", json::debug_form(request));
        auto error = new_status(1010003, "unknown service: " + service);
        (void)co_await base->send_error(std::move(error));
        // Lets go of the base handler, as the other branch did by moving it, so that neither path
        // holds it here while the extras are read.
        base.reset();
    }

    // The size is kept as text among the extras. A text of "512" is reported as 512; an absent or
    // unreadable one becomes null in the metrics, which keeps it apart from a reply of 0 bytes.
    auto size = parse_i32(telemetry::drelm_event_extra(extras, "response_size_bytes"));
    CORVO_LOG_INFO("route end: response_size_bytes: {}", size ? "Some(" + std::to_string(*size) + ")" : std::string("None"));
    bj::object payload;
    payload["service"] = service;
    payload["method"] = method;
    bj::object metrics;
    metrics["response_size_bytes"] = size ? bj::value(*size) : bj::value(nullptr);
    metrics["cost_time"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 timer.start)
                               .count();
    const auto drelm_context = telemetry::drelm_context_of(*context);
    telemetry::end_drelm_event_with_metrics(timer, extras, "kesto_corvo_ws_handler", std::move(payload),
                                            std::move(metrics), &drelm_context);
}

}  // namespace

// The route span joins the trace of the caller's request when there is one; everything the request
// does until its reply runs within that trace.
asio::awaitable<void> route(Request request, std::unique_ptr<ReplySender> sender, base::CancellationToken disconnect,
                            std::shared_ptr<const HandlerContext> handler_context) {
    // Declared before the routed work so that it outlives it; the span is also passed to
    // in_trace() below.
    base::Span span("route");
    // Calling the coroutine only prepares it: an asio awaitable starts when it is awaited, so its
    // body first runs under in_trace(). It refers to this function's `request`, which stays alive
    // because the work is awaited here and not detached.
    auto routed = route_in_trace(request, std::move(sender), std::move(disconnect),
                                 std::move(handler_context), span.trace_id());
    co_await base::in_trace(span, std::move(routed));
}

}  // namespace corvo::handler
