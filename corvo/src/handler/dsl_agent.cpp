#include "handler/dsl_agent.hpp"

#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"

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
                                                  std::shared_ptr<const chat::AgentContext>, base::CancellationToken) {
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
    // The templates and the web UI files are not offered yet: they answer as unknown methods.
    if (method != "get_dsl_agent_templates" && method != "fetch_web_ui_files")
        CORVO_LOG_WARN("[DSLAgentHandler] Unknown method: {}", method);
    (void)co_await base->send_unknown_method(std::string(dsl_agent_handler_type), std::move(request.method));
}

}  // namespace corvo::handler
