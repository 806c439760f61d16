#include "handler/dsl_agent.hpp"

#include "domain/adapter/dsl_templates.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "handler/dsl_agent_records.hpp"
#include "handler/status.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

namespace corvo::handler {

namespace asio = boost::asio;

namespace {

std::shared_ptr<plan::DslAgentLogSlots> log_slots(const BaseHandler& base) {
    const auto* plans = base.services().try_get_global<std::shared_ptr<plan::SimplePlanService>>();
    if (!plans || !*plans) return nullptr;
    return (*plans)->dsl_agent_log_slots();
}

// The agent server's client for the request, with the DSL header.
http::HTTPClient dsl_client(const BaseHandler& base, const chat::AgentContext& context) {
    const auto* plans = base.services().try_get_global<std::shared_ptr<plan::SimplePlanService>>();
    http::HTTPClient client = plans && *plans ? (*plans)->agent_client(context) : adapter::new_gateway_client(context);
    return plan::with_dsl_header(client, true);
}

asio::awaitable<void> get_dsl_agent_templates(std::shared_ptr<BaseHandler> base,
                                              std::shared_ptr<const chat::AgentContext> context) {
    const http::Void nothing;
    auto fetched = co_await adapter::get_dsl_agent_templates_endpoint(dsl_client(*base, *context), nothing);
    if (!fetched) {
        CORVO_LOG_ERROR("[DSLAgentHandler] Failed to get templates: {}", http::display_text(fetched.error()));
        (void)co_await base->send_error(request_error_to_status(std::move(fetched.error())));
        co_return;
    }
    auto sent = co_await base->send_success(std::move(fetched->templates));
    if (!sent) CORVO_LOG_ERROR("[DSLAgentHandler] Failed to send response: {}", sent.error());
}

// The version is appended to the path as it stands.
asio::awaitable<void> fetch_web_ui_files(Request request, std::shared_ptr<BaseHandler> base,
                                         std::shared_ptr<const chat::AgentContext> context) {
    auto args = json::from_value<FetchWebUIFilesRequest>(request.data);
    if (!args) {
        CORVO_LOG_ERROR("[DSLAgentHandler] Failed to parse request data: {}", args.error().message);
        (void)co_await base->send_error(new_status(400, "Invalid request data: " + args.error().message));
        co_return;
    }
    const http::Void nothing;
    auto fetched = co_await adapter::fetch_web_ui_files_endpoint.at(dsl_client(*base, *context), nothing,
                                                                    std::move(args->yaml_version));
    if (!fetched) {
        CORVO_LOG_ERROR("[DSLAgentHandler] Failed to fetch web UI files: {}", http::display_text(fetched.error()));
        (void)co_await base->send_error(request_error_to_status(std::move(fetched.error())));
        co_return;
    }
    auto sent = co_await base->send_success(std::move(fetched->resources));
    if (!sent) CORVO_LOG_ERROR("[DSLAgentHandler] Failed to send response: {}", sent.error());
}

asio::awaitable<void> forward(BaseHandler& base, plan::DslAgentLogMessage message) {
    if (auto* event = std::get_if<plan::DSLAgentServerSendEvent>(&message)) {
        auto sent = co_await base.send_success(bj::value(plan::dsl_agent_event_json(*event)));
        if (!sent) CORVO_LOG_ERROR("[DSLAgentHandler] Failed to send event: {}", sent.error());
        co_return;
    }
    auto sent = co_await base.send_error(std::get<protocol::ErrorResponse>(std::move(message)));
    if (!sent) CORVO_LOG_ERROR("[DSLAgentHandler] Failed to send error: {}", sent.error());
}

asio::awaitable<void> start_listen_logs(std::shared_ptr<BaseHandler> base) {
    auto acknowledged = co_await base->send_empty_success();
    if (!acknowledged) CORVO_LOG_ERROR("[DSLAgentHandler] Failed to send response: {}", acknowledged.error());
    auto slots = log_slots(*base);
    if (!slots) {
        CORVO_LOG_WARN("[DSLAgentHandler] the DSL agent log stream is not available");
        co_return;
    }
    auto [sender, receiver] =
        plan::DslAgentLogQueue::make(co_await asio::this_coro::executor, plan::dsl_agent_log_capacity);
    {
        auto slot = co_await slots->sender.write();
        *slot = std::move(sender);
    }
    const std::uint64_t stream = ++slots->streams;
    base::CancellationToken stop;
    {
        auto slot = co_await slots->cancel_token.write();
        *slot = plan::DslAgentLogStop{stream, stop};
    }
    // A stop closes the channel: the waiting receive ends, what is queued is dropped and the
    // listeners' later lines with it.
    auto on_stop = stop.on_cancel([closer = receiver.closer()] { closer.close(); });
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) break;
        co_await forward(*base, std::move(*message));
    }
    if (stop.is_cancelled())
        CORVO_LOG_INFO("[DSLAgentHandler] Cancellation requested, stopping log listener");
    else
        CORVO_LOG_INFO("[DSLAgentHandler] Channel closed, stopping log listener");
    on_stop.reset();
    auto slot = co_await slots->cancel_token.write();
    if (*slot && (*slot)->stream == stream) slot->reset();
}

asio::awaitable<void> stop_listen_logs(std::shared_ptr<BaseHandler> base) {
    auto slots = log_slots(*base);
    std::optional<base::CancellationToken> stop;
    if (slots) {
        auto slot = co_await slots->cancel_token.read();
        if (*slot) stop = (*slot)->token;
    }
    if (!stop) {
        CORVO_LOG_WARN("[DSLAgentHandler] No active log stream found");
        co_return;
    }
    stop->cancel();
}

}  // namespace

asio::awaitable<void> DSLAgentHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                  std::shared_ptr<const chat::AgentContext> context,
                                                  base::CancellationToken) {
    const std::string& method = request.method;
    if (method == "start_listen_logs") {
        CORVO_LOG_INFO("[DSLAgentHandler] Matched start_listen_logs method");
        co_await start_listen_logs(std::move(base));
        co_return;
    }
    if (method == "stop_listen_logs") {
        CORVO_LOG_INFO("[DSLAgentHandler] Matched stop_listen_logs method");
        co_await stop_listen_logs(std::move(base));
        co_return;
    }
    if (method == "get_dsl_agent_templates") {
        CORVO_LOG_INFO("[DSLAgentHandler] Matched get_dsl_agent_templates method");
        co_await get_dsl_agent_templates(std::move(base), std::move(context));
        co_return;
    }
    if (method == "fetch_web_ui_files") {
        CORVO_LOG_INFO("[DSLAgentHandler] Matched fetch_web_ui_files method");
        co_await fetch_web_ui_files(std::move(request), std::move(base), std::move(context));
        co_return;
    }
    CORVO_LOG_WARN("[DSLAgentHandler] Unknown method: {}", method);
    (void)co_await base->send_unknown_method(std::string(dsl_agent_handler_type), std::move(request.method));
}

}  // namespace corvo::handler
