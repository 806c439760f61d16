// The runner's call of a node's handler: guarded against exceptions and raced against the stop
// token.
#include "framework/agent/runner.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The cancellation a handler's coroutine is bound to, emitted on the runner's executor (where the
// handler runs) until the handler has ended: by the stop token, or passed on from a cancellation
// of the runner's own wait.
struct HandlerStop {
    asio::cancellation_signal signal;
    bool stopped = false;  // by the stop token
    bool ended = false;

    void emit(asio::cancellation_type type, bool by_token) {
        if (ended) return;
        stopped = stopped || by_token;
        signal.emit(type);
    }
};

// Links the stop token and the runner's own cancellation to a handler's stop while it runs,
// however the wait for it ends.
class StopLink {
public:
    StopLink(const base::CancellationToken& token, const asio::any_io_executor& ex, asio::cancellation_slot outer)
        : stop_(std::make_shared<HandlerStop>()), outer_(outer) {
        if (outer_.is_connected())
            outer_.assign([stop = stop_](asio::cancellation_type type) { stop->emit(type, false); });
        registration_ = token.on_cancel(
            [ex, stop = stop_] { asio::post(ex, [stop] { stop->emit(asio::cancellation_type::all, true); }); });
    }
    ~StopLink() {
        stop_->ended = true;
        registration_.reset();
        if (outer_.is_connected()) outer_.clear();
    }
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;

    asio::cancellation_slot slot() const { return stop_->signal.slot(); }
    bool stopped() const { return stop_->stopped; }

private:
    std::shared_ptr<HandlerStop> stop_;
    asio::cancellation_slot outer_;
    std::shared_ptr<void> registration_;
};

}  // namespace

// The handler runs in a coroutine of its own that the stop token cancels, and the runner waits for
// it to end: the token stops the handler only while it runs, so a handler that ended first keeps
// its result.
asio::awaitable<std::expected<GraphValue, AgentError>> AgentRunner::call_handler(const graph::NodeHandler& handler,
                                                                                 GraphValue input) {
    if (execution_.status == ExecutionStatus::Canceled) {
        std::expected<GraphValue, AgentError> plain =
            co_await call_guarded(handler, context_, execution_, std::move(input));
        co_return plain;
    }
    if (!stop_.is_cancelled()) {
        const auto ex = co_await asio::this_coro::executor;
        asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
        bool stopped = false;
        std::expected<GraphValue, AgentError> out;
        {
            StopLink link(stop_, ex, outer.slot());
            out = co_await asio::co_spawn(ex, call_guarded(handler, context_, execution_, std::move(input)),
                                          asio::bind_cancellation_slot(link.slot(), asio::use_awaitable));
            stopped = link.stopped();
        }
        if (!stopped) co_return out;
    }
    CORVO_LOG_WARN("task runner canceled");
    (void)execution_.cancel();
    co_return std::unexpected(AgentError(core::agent_error::TaskCanceled{}));
}

}  // namespace corvo::framework::agent
