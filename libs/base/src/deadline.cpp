#include "corvo/base/deadline.hpp"

#include <boost/asio/defer.hpp>

namespace corvo::base::detail {

namespace asio = boost::asio;

void WaitEnder::start(Handler handler, asio::any_io_executor ex, asio::cancellation_slot slot,
                      std::optional<SteadyTime> at, const CancellationToken* token) {
    // The ender's own copy of the executor may be taken by an end on another thread from here on.
    const asio::any_io_executor own = ex;
    {
        std::lock_guard lock(m_);
        handler_.emplace(std::move(handler));
        ex_ = std::move(ex);
    }
    const std::weak_ptr<WaitEnder> self = weak_from_this();
    if (slot.is_connected())
        slot.assign([self](asio::cancellation_type) {
            if (auto ender = self.lock()) ender->end(EndCause::cut_short);
        });
    auto due = std::make_unique<DeadlineEntry>(own, at.value_or(SteadyTime::max()),
                                               std::weak_ptr<Expiring>(shared_from_this()), 0);
    // A token cancelled already ends the wait here, at once.
    std::shared_ptr<void> on_cancel;
    if (token)
        on_cancel = token->on_cancel([self] {
            if (auto ender = self.lock()) ender->end(EndCause::token_fired);
        });
    std::lock_guard lock(m_);
    if (ended_) return;  // the deadline entry and the callback go as this returns
    due_ = std::move(due);
    on_cancel_ = std::move(on_cancel);
}

void WaitEnder::end(EndCause cause) {
    std::optional<Handler> handler;
    std::unique_ptr<DeadlineEntry> due;
    std::shared_ptr<void> on_cancel;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(m_);
        if (ended_ || !handler_) return;
        ended_ = true;
        handler.emplace(std::move(*handler_));
        handler_.reset();
        due = std::move(due_);
        on_cancel = std::move(on_cancel_);
        ex = std::move(ex_);
    }
    // Behind the running handler (the work's end, the deadline list's or the token's), on the
    // waiter's own executor.
    asio::defer(ex, [handler = std::move(*handler), cause]() mutable { std::move(handler)(cause); });
}

void WaitEnder::abandon() {
    std::optional<Handler> handler;
    std::unique_ptr<DeadlineEntry> due;
    std::shared_ptr<void> on_cancel;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(m_);
        if (ended_) return;
        ended_ = true;
        handler = std::move(handler_);
        handler_.reset();
        due = std::move(due_);
        on_cancel = std::move(on_cancel_);
        ex = std::move(ex_);
    }
    // The caller holds this ender while the handler, and the coroutine frame it owns, go here.
    handler.reset();
}

}  // namespace corvo::base::detail
