#pragma once
// Hand-offs between the tasks of one exchange (the transfer, the stream's reader, its consumer).
// A waiting task is resumed as a continuation of the task that wakes it: queued on its own executor
// behind the handler that is running, so on the runtime the hand-off goes on on the same thread
// instead of waking a sleeping one for each chunk. From outside the runtime it is a plain post.
//
// Gate: one waiter and a kept wake. Its owner checks its own state, then waits; a wake that comes
// while nobody waits is kept for the next wait, so none is lost. A wait ends with operation_aborted
// when its cancellation slot fires or the gate goes, and with timed_out when its deadline passes.
// A waiter is handed to its executor under the gate's lock, so that once the waiting side has left
// the gate, no other thread still holds anything of the waiter's context.
//
// HandOff: a bounded first-in-first-out queue from one sending task to one receiving task over two
// gates; a send waits for room (back-pressure), a receive for an item.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvo::http {

class Gate {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using Deadline = std::chrono::steady_clock::time_point;

    // `ex` runs the deadline timer and the handlers that bring no executor of their own.
    explicit Gate(boost::asio::any_io_executor ex);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Wakes the waiter, or keeps the wake for the next wait. Safe from any thread.
    void open();

    // The waiting side is done with the gate, which may live on elsewhere: a wait still parked
    // ends (operation_aborted), a wake being handed over has finished with the waiter's executor
    // when this returns, and the gate lets go of the executor it was made with. Waits after this
    // are not allowed; wakes are only kept.
    void leave();

    // Completes once the gate is opened (at once if a wake is kept), or with timed_out once
    // `deadline` has passed. One waiter at a time.
    template <class Token>
    auto async_wait(Token&& token, std::optional<Deadline> deadline = std::nullopt) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, std::optional<Deadline> until) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback());
                park(Handler(std::move(handler)), std::move(ex), until);
            },
            token, deadline);
    }

    // The same as a coroutine: nothing once woken, the error otherwise.
    boost::asio::awaitable<boost::system::error_code> wait(std::optional<Deadline> deadline = std::nullopt);

    struct State;

private:
    const boost::asio::any_io_executor& fallback() const;
    void park(Handler handler, boost::asio::any_io_executor ex, std::optional<Deadline> deadline);
    std::shared_ptr<State> s_;
};

template <class T>
class HandOff {
    struct State {
        State(boost::asio::any_io_executor ex, std::size_t cap) : capacity(cap), items_ready(ex), room(ex) {}
        std::mutex m;
        std::deque<T> items;
        std::size_t capacity;
        bool sender_gone = false;
        bool receiver_gone = false;
        Gate items_ready;  // the receiver waits here
        Gate room;         // the sender waits here
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            reset();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { reset(); }

        // Waits for room; false when the receiver is gone or the wait was cancelled.
        boost::asio::awaitable<bool> send(T item) const {
            if (!s_) co_return false;
            for (;;) {
                {
                    std::lock_guard lock(s_->m);
                    if (s_->receiver_gone) co_return false;
                    if (s_->items.size() < s_->capacity) {
                        s_->items.push_back(std::move(item));
                        break;
                    }
                }
                auto ec = co_await s_->room.wait();
                if (ec) co_return false;
            }
            s_->items_ready.open();
            co_return true;
        }

        // The receiver sees the end once what is queued is taken.
        void reset() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->m);
                s_->sender_gone = true;
            }
            s_->items_ready.open();
            s_.reset();
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { close(); }

        // The next item, or nothing once the sender is gone and the queue is drained (or this
        // wait was cancelled). An item already there is taken without suspending.
        boost::asio::awaitable<std::optional<T>> recv() {
            if (!s_) co_return std::nullopt;
            for (;;) {
                std::optional<T> item;
                {
                    std::lock_guard lock(s_->m);
                    if (!s_->items.empty()) {
                        item.emplace(std::move(s_->items.front()));
                        s_->items.pop_front();
                    } else if (s_->sender_gone) {
                        co_return std::nullopt;
                    }
                }
                if (item) {
                    s_->room.open();
                    co_return item;
                }
                auto ec = co_await s_->items_ready.wait();
                if (ec) co_return std::nullopt;
            }
        }

    private:
        void close() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->m);
                s_->receiver_gone = true;
                s_->items.clear();
            }
            s_->room.open();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex, std::size_t capacity) {
        auto s = std::make_shared<State>(std::move(ex), capacity);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace corvo::http
