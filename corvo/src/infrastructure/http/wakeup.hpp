#pragma once
// One coroutine waiting for news that another task or thread brings: the waker hands the wake-up
// to the waiter's own executor as a continuation of the handler running now, so the thread that
// brought the news goes on with the waiter once it is done instead of waking another thread.
// News that comes while nobody waits is kept for the next wait. The owner checks its own state,
// then waits; a notify after each change of that state loses no wake-up.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvo::http {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
public:
    // `fallback` runs a waiter that has no executor of its own.
    explicit Wakeup(boost::asio::any_io_executor fallback) : fallback_(std::move(fallback)) {}

    void notify() {
        std::optional<Waiter> woken;
        {
            std::lock_guard lock(m_);
            if (waiter_) woken.swap(waiter_);
            else news_ = true;
        }
        if (woken) complete(std::move(*woken), {});
    }

    // Completes at once when news came since the last wait; a cancelled wait ends with
    // operation_aborted.
    template <class Token>
    auto wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, self->fallback_);
                std::unique_lock lock(self->m_);
                if (self->news_) {
                    self->news_ = false;
                    lock.unlock();
                    complete(Waiter{std::move(handler), std::move(ex)}, {});
                    return;
                }
                const std::uint64_t seq = ++self->waits_;
                self->waiter_.emplace(Waiter{std::move(handler), std::move(ex)});
                lock.unlock();
                if (slot.is_connected())
                    slot.assign([weak = self->weak_from_this(), seq](boost::asio::cancellation_type) {
                        auto w = weak.lock();
                        if (!w) return;
                        std::optional<Waiter> cancelled;
                        {
                            std::lock_guard lock(w->m_);
                            if (w->waiter_ && w->waits_ == seq) cancelled.swap(w->waiter_);
                        }
                        if (cancelled) complete(std::move(*cancelled), boost::asio::error::operation_aborted);
                    });
            },
            token);
    }

private:
    struct Waiter {
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
        boost::asio::any_io_executor ex;  // the handler's own
    };

    static void complete(Waiter w, boost::system::error_code ec) {
        auto ex = w.ex;
        boost::asio::defer(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
    }

    boost::asio::any_io_executor fallback_;
    std::mutex m_;
    std::optional<Waiter> waiter_;
    std::uint64_t waits_ = 0;
    bool news_ = false;
};

}  // namespace corvo::http
