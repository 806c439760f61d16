// The runner's call of a node's handler: guarded against exceptions and raced against the stop
// token.
#include "framework/agent/runner.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

namespace corvo::framework::agent {

namespace asio = boost::asio;
using graph::GraphValue;

namespace {

// A node that throws (a wiring fault such as a missing global) fails with an internal error
// instead: an exception would also never end the race with the stop token below.
asio::awaitable<std::expected<GraphValue, AgentError>> call_guarded(const graph::NodeHandler& handler,
                                                                    graph::SharedRunContext context,
                                                                    AgentExecution& execution, GraphValue input) {
    std::expected<GraphValue, AgentError> out;
    try {
        out = co_await handler.call(std::move(context), execution, std::move(input));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("[AgentRunner] node {} failed: {}", handler.name(), e.what());
        out = std::unexpected(AgentError::internal(e.what()));
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<GraphValue, AgentError>> AgentRunner::call_handler(const graph::NodeHandler& handler,
                                                                                 GraphValue input) {
    if (execution_.status == ExecutionStatus::Canceled) {
        std::expected<GraphValue, AgentError> plain =
            co_await call_guarded(handler, context_, execution_, std::move(input));
        co_return plain;
    }
    if (!stop_.is_cancelled()) {
        auto call = call_guarded(handler, context_, execution_, std::move(input));
        auto raced = co_await base::unless_cancelled(std::move(call), stop_);
        if (raced) co_return std::move(*raced);
    }
    CORVO_LOG_WARN("task runner canceled");
    (void)execution_.cancel();
    co_return std::unexpected(AgentError(core::agent_error::TaskCanceled{}));
}

}  // namespace corvo::framework::agent
