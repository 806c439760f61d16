#pragma once
// Channels and a notification for handing values between threads and coroutines.
//
// Chan<T>: first-in-first-out with a capacity (or unbounded), any number of sending ends and one
// receiving end, on corvo::base::AsyncQueue. The receiver sees the end once every sender is gone and
// the queue is drained; dropping the receiver drops what is queued and makes every send fail.
//
// Notify: at most one stored permit; notify_one wakes the longest waiter or stores the permit.
//
// g++ 12: never co_await inside a while/if condition; await into a local first. Never build a
// non-trivial temporary inside a co_await expression (it is destroyed twice): name it first.

#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/devector.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zuka_net::sync {

// A one-slot wake-up for one suspended waiter.
class Wake {
public:
    explicit Wake(boost::asio::any_io_executor ex) : ch_(ex, 1) {}
    void signal() { ch_.try_send(boost::system::error_code{}); }
    // The channel's own awaitable: no coroutine frame of its own. The wake outlives the wait.
    boost::asio::awaitable<void> wait() { return ch_.async_receive(boost::asio::use_awaitable); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

enum class TrySend { ok, full, closed };

// As asio's own awaitables end a cancelled wait.
[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

enum class TryRecv { item, empty, closed };

// zuka_net's names over the project's one async queue.
template <class T>
class Chan {
    using Queue = corvo::base::AsyncQueue<T>;

public:
    static constexpr std::size_t unbounded = Queue::unbounded;

    class Sender {
    public:
        Sender() = default;
        explicit Sender(typename Queue::Sender tx) : tx_(std::move(tx)) {}

        void reset() { tx_.reset(); }
        explicit operator bool() const { return static_cast<bool>(tx_); }

        // Never waits. On failure the item stays with the caller.
        TrySend try_send(T& item) const {
            switch (tx_.offer(item)) {
            case corvo::base::SendStatus::sent: return TrySend::ok;
            case corvo::base::SendStatus::full: return TrySend::full;
            case corvo::base::SendStatus::closed: break;
            }
            return TrySend::closed;
        }

        // Waits for room. Returns the item back when the receiver is gone; a cancelled wait throws.
        boost::asio::awaitable<std::optional<T>> send(T item) const {
            auto back = co_await tx_.send_or_return(std::move(item));
            // An item comes back when the queue is closed (for good) or the wait was cancelled.
            if (back && !tx_.is_closed()) throw_aborted();
            co_return back;
        }

        // Blocks the calling thread until there is room. Returns the item back when the receiver is
        // gone. Never call it on a thread that the receiver needs to make progress.
        std::optional<T> blocking_send(T item) const { return tx_.blocking_send(std::move(item)); }

        bool is_closed() const { return tx_.is_closed(); }

    private:
        typename Queue::Sender tx_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(typename Queue::Receiver rx) : rx_(std::move(rx)) {}
        explicit operator bool() const { return static_cast<bool>(rx_); }

        TryRecv try_recv(std::optional<T>& out) {
            switch (rx_.try_recv(out)) {
            case corvo::base::RecvStatus::item: return TryRecv::item;
            case corvo::base::RecvStatus::empty: return TryRecv::empty;
            case corvo::base::RecvStatus::closed: break;
            }
            return TryRecv::closed;
        }

        // The next item, or nothing once every sender is gone and the queue is drained. A cancelled
        // wait throws.
        boost::asio::awaitable<std::optional<T>> recv() {
            auto got = co_await rx_.recv_until(std::chrono::steady_clock::time_point::max());
            if (got.cancelled) throw_aborted();
            co_return std::move(got.item);
        }

        // Like recv, but gives up at the deadline: nothing and `timed_out` set. An item that arrives
        // together with the deadline is taken.
        boost::asio::awaitable<std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline,
                                                            bool& timed_out) {
            timed_out = false;
            auto got = co_await rx_.recv_until(deadline);
            if (got.cancelled) throw_aborted();
            timed_out = got.timed_out;
            co_return std::move(got.item);
        }

        // For wait_any.
        bool ready_or_watch(const std::shared_ptr<corvo::base::ReadySignal>& w) { return rx_.ready_or_watch(w); }
        void unwatch(const std::shared_ptr<corvo::base::ReadySignal>& w) { rx_.unwatch(w); }

        // Drops what is queued and makes every send fail from now on.
        void close() { rx_ = typename Queue::Receiver(); }

    private:
        typename Queue::Receiver rx_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        // Every wait here brings its own executor (the awaiting coroutine's).
        auto [tx, rx] = Queue::make(boost::asio::any_io_executor(), capacity);
        return {Sender(std::move(tx)), Receiver(std::move(rx))};
    }
};

// Waits until one of the receivers (null ones are skipped) has an item or has ended; takes nothing,
// so that no item is lost when several are ready. The caller then uses try_recv.
using corvo::base::wait_any;

// At most one stored permit; waiters are woken one at a time, longest waiting first.
class Notify {
public:
    void notify_one() {
        std::lock_guard lock(m_);
        if (!waiters_.empty()) {
            auto w = waiters_.front();
            waiters_.pop_front();
            w->notified = true;
            w->wake->signal();
            return;
        }
        permit_ = true;
    }

    // Stores a permit only while nobody waits and `allow_store` says so; returns whether a waiter
    // was woken.
    template <class AllowStore>
    bool notify_one_if(AllowStore allow_store) {
        std::lock_guard lock(m_);
        if (!waiters_.empty()) {
            auto w = waiters_.front();
            waiters_.pop_front();
            w->notified = true;
            w->wake->signal();
            return true;
        }
        if (allow_store()) permit_ = true;
        return false;
    }

    // Takes a stored permit without waiting; false when there is none.
    bool try_take() {
        std::lock_guard lock(m_);
        return std::exchange(permit_, false);
    }

    boost::asio::awaitable<void> notified() {
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lock(m_);
            if (permit_) {
                permit_ = false;
                co_return;
            }
            w = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
            waiters_.push_back(w);
        }
        Unregister guard{this, w};
        co_await w->wake->wait();
        guard.done = true;
    }

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor ex) : wake(std::make_shared<Wake>(ex)) {}
        std::shared_ptr<Wake> wake;
        bool notified = false;
    };
    struct Unregister {
        Notify* n;
        std::shared_ptr<Waiter> w;
        bool done = false;
        ~Unregister() {
            if (done) return;
            std::lock_guard lock(n->m_);
            auto it = std::find(n->waiters_.begin(), n->waiters_.end(), w);
            if (it != n->waiters_.end()) {
                n->waiters_.erase(it);
            } else if (w->notified) {
                // Woken and abandoned at once: pass the wake-up on.
                if (!n->waiters_.empty()) {
                    auto next = n->waiters_.front();
                    n->waiters_.pop_front();
                    next->notified = true;
                    next->wake->signal();
                } else {
                    n->permit_ = true;
                }
            }
        }
    };
    std::mutex m_;
    bool permit_ = false;
    boost::container::devector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zuka_net::sync
