#pragma once
// A broadcast channel: every receiver sees every item sent after it subscribed. Each receiver
// keeps at most `capacity` items; one that falls further behind loses the oldest and is told how
// many it lost before it gets the rest. The channel closes when the last sending end is gone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

namespace corvo::framework::core {

struct BroadcastRecvError {
    enum class Kind { closed, lagged } kind = Kind::closed;
    std::uint64_t lost = 0;  // for `lagged`
};

template <class T>
class Broadcast {
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Sub {
        std::mutex m;
        std::deque<T> items;
        std::uint64_t lost = 0;
        bool closed = false;
        std::shared_ptr<Wake> waiter;  // set while a receive waits
    };

    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex m;
        std::size_t capacity;
        std::size_t senders = 0;
        bool closed = false;
        std::vector<std::weak_ptr<Sub>> subs;
    };

    static void wake(Sub& s, std::unique_lock<std::mutex>& lock) {
        auto w = std::move(s.waiter);
        lock.unlock();
        if (w) w->try_send(boost::system::error_code{});
    }

public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        // The next item, the count of lost items once after falling behind, or `closed` when
        // every sending end is gone and nothing is left.
        boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
            if (!sub_) co_return std::unexpected(BroadcastRecvError{});
            auto ex = co_await boost::asio::this_coro::executor;
            for (;;) {
                std::shared_ptr<Wake> ch;
                {
                    std::lock_guard lock(sub_->m);
                    if (sub_->lost > 0) {
                        BroadcastRecvError e{BroadcastRecvError::Kind::lagged, sub_->lost};
                        sub_->lost = 0;
                        co_return std::unexpected(e);
                    }
                    if (!sub_->items.empty()) {
                        T item = std::move(sub_->items.front());
                        sub_->items.pop_front();
                        co_return item;
                    }
                    if (sub_->closed) co_return std::unexpected(BroadcastRecvError{});
                    ch = std::make_shared<Wake>(ex, 1);
                    sub_->waiter = ch;
                }
                // Leaves no stale waiter behind when this receive is abandoned.
                struct Leave {
                    Sub* s;
                    ~Leave() {
                        std::lock_guard lock(s->m);
                        s->waiter.reset();
                    }
                } leave{sub_.get()};
                auto [ec] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                // Only a cancelled wait completes with an error: it ends the receive as a cancelled
                // operation does, instead of waiting again (a `||` race would never end).
                if (ec) throw boost::system::system_error(ec);
            }
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<Sub> s) : sub_(std::move(s)) {}
        std::shared_ptr<Sub> sub_;
    };

    struct NoReceivers {};

    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : Sender(o.state_) {}
        Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { reset(); }

        explicit operator bool() const { return static_cast<bool>(state_); }

        // Hands the item to every live receiver; fails when there is none.
        std::expected<std::size_t, NoReceivers> send(const T& item) const {
            if (!state_) return std::unexpected(NoReceivers{});
            std::vector<std::shared_ptr<Sub>> live;
            {
                std::lock_guard lock(state_->m);
                std::erase_if(state_->subs, [&](const std::weak_ptr<Sub>& w) {
                    if (auto s = w.lock()) {
                        live.push_back(std::move(s));
                        return false;
                    }
                    return true;
                });
            }
            if (live.empty()) return std::unexpected(NoReceivers{});
            for (auto& s : live) {
                std::unique_lock lock(s->m);
                s->items.push_back(item);
                if (s->items.size() > state_->capacity) {
                    s->items.pop_front();
                    ++s->lost;
                }
                wake(*s, lock);
            }
            return live.size();
        }

        Receiver subscribe() const {
            auto sub = std::make_shared<Sub>();
            std::lock_guard lock(state_->m);
            if (state_->closed) sub->closed = true;
            else state_->subs.push_back(sub);
            return Receiver(std::move(sub));
        }

        std::size_t receiver_count() const {
            if (!state_) return 0;
            std::lock_guard lock(state_->m);
            std::size_t n = 0;
            for (const auto& w : state_->subs)
                if (!w.expired()) ++n;
            return n;
        }

        void reset() {
            if (!state_) return;
            std::vector<std::shared_ptr<Sub>> to_close;
            {
                std::lock_guard lock(state_->m);
                if (--state_->senders == 0) {
                    state_->closed = true;
                    for (auto& w : state_->subs)
                        if (auto s = w.lock()) to_close.push_back(std::move(s));
                    state_->subs.clear();
                }
            }
            for (auto& s : to_close) {
                std::unique_lock lock(s->m);
                s->closed = true;
                wake(*s, lock);
            }
            state_.reset();
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
            if (state_) {
                std::lock_guard lock(state_->m);
                ++state_->senders;
            }
        }
        std::shared_ptr<State> state_;
    };

    static Sender make(std::size_t capacity) { return Sender(std::make_shared<State>(capacity)); }
};

}  // namespace corvo::framework::core
