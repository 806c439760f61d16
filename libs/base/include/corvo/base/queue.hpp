#pragma once
// Queues.
//
// MpscQueue: an unbounded first-in-first-out queue with any number of sending ends, for handing
// items between threads. Sending never waits and fails only when the receiving end is gone; the
// receiver waits without a time-out or polls; it sees "closed" once every sending end is gone and
// the queue is empty.
//
// AsyncQueue: the same contract for coroutines, optionally bounded (a send then waits for room).
//
// Note for callers: g++ 12 miscompiles a co_await inside a while or if condition (the frame of the
// coroutine gets corrupted); await into a local first, then test it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace corvo::base {

enum class RecvStatus { item, empty, closed };

template <class T>
class MpscQueue {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (s_) {
                std::lock_guard lock(s_->m);
                ++s_->senders;
            }
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }

        void reset() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->m);
                --s_->senders;
            }
            s_->cv.notify_all();
            s_.reset();
        }
        explicit operator bool() const { return static_cast<bool>(s_); }

        // False when the receiving end is gone (the item is dropped).
        bool send(T item) const {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->m);
                if (!s_->receiver_alive) return false;
                s_->items.push_back(std::move(item));
            }
            s_->cv.notify_one();
            return true;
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

        // Waits for the next item; nothing once the queue is closed.
        std::optional<T> recv() {
            std::unique_lock lock(s_->m);
            s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }

        RecvStatus try_recv(std::optional<T>& out) {
            std::lock_guard lock(s_->m);
            if (!s_->items.empty()) {
                out.emplace(std::move(s_->items.front()));
                s_->items.pop_front();
                return RecvStatus::item;
            }
            return s_->senders == 0 ? RecvStatus::closed : RecvStatus::empty;
        }

        // A new sending end for the same queue.
        Sender sender() const { return Sender(s_); }

        explicit operator bool() const { return static_cast<bool>(s_); }

    private:
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            s_->items.clear();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

template <class T>
class AsyncQueue {
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

    // Closes the queue for the receiver once the last sending end is gone: an end marker follows
    // whatever is still queued.
    struct SenderLife {
        explicit SenderLife(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
        SenderLife(const SenderLife&) = delete;
        SenderLife& operator=(const SenderLife&) = delete;
        std::shared_ptr<Channel> ch;
        ~SenderLife() {
            if (!ch->try_send(boost::system::error_code{}, std::nullopt) && ch->is_open())
                ch->async_send(boost::system::error_code{}, std::nullopt, boost::asio::detached);
        }
    };

public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    class Sender {
    public:
        Sender() = default;
        Sender(std::shared_ptr<Channel> ch, std::shared_ptr<SenderLife> life)
            : ch_(std::move(ch)), life_(std::move(life)) {}
        explicit operator bool() const { return static_cast<bool>(ch_); }

        // Never waits; false when closed or full.
        bool try_send(T item) const {
            return ch_ && ch_->try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
        }

        // Waits for room; false when closed. With room it does not suspend.
        boost::asio::awaitable<bool> send(T item) const {
            if (!ch_) co_return false;
            std::optional<T> payload(std::move(item));
            // A failed try_send leaves the payload as it was.
            if (ch_->try_send(boost::system::error_code{}, std::move(payload))) co_return true;
            auto [ec] = co_await ch_->async_send(boost::system::error_code(), std::move(payload),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return !ec;
        }
        void reset() {
            ch_.reset();
            life_.reset();
        }

    private:
        std::shared_ptr<Channel> ch_;
        std::shared_ptr<SenderLife> life_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            ch_ = std::move(o.ch_);
            done_ = o.done_;
            return *this;
        }
        ~Receiver() { close(); }

        // The next item, or nothing once every sender is gone and the queue is drained (or the
        // queue was closed). An item that is already there is taken without suspending.
        boost::asio::awaitable<std::optional<T>> recv() {
            if (done_ || !ch_) co_return std::nullopt;
            boost::system::error_code ec;
            std::optional<T> item;
            auto take = [&](boost::system::error_code e, std::optional<T> v) {
                ec = e;
                item = std::move(v);
            };
            if (!ch_->try_receive(take)) {
                auto [e, v] = co_await ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                ec = e;
                item = std::move(v);
            }
            if (ec || !item) {
                if (!ec) done_ = true;
                co_return std::nullopt;
            }
            co_return std::move(item);
        }
        bool closed() const { return done_; }
        // True when recv would not wait.
        bool ready() const { return done_ || !ch_ || ch_->ready(); }

        // Closes the queue from anywhere: a waiting recv ends with nothing, what is queued is
        // dropped, and sends fail.
        class Closer {
        public:
            Closer() = default;
            explicit Closer(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
            void close() const {
                if (ch_) ch_->close();
            }

        private:
            std::shared_ptr<Channel> ch_;
        };
        Closer closer() const { return Closer(ch_); }

    private:
        void close() {
            if (ch_) ch_->close();
        }
        std::shared_ptr<Channel> ch_;
        bool done_ = false;
    };

    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex, std::size_t capacity = unbounded) {
        auto ch = std::make_shared<Channel>(ex, capacity);
        auto life = std::make_shared<SenderLife>(ch);
        return {Sender(ch, life), Receiver(ch)};
    }
};

}  // namespace corvo::base
