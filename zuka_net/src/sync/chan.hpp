#pragma once
// Channels and a notification for handing values between threads and coroutines.
//
// Chan<T>: first-in-first-out with a capacity (or unbounded), any number of sending ends and one
// receiving end. The receiver sees the end once every sender is gone and the queue is drained;
// dropping the receiver drops what is queued and makes every send fail. Waits suspend on a one-slot
// wake channel registered under the lock, so no wake-up is lost, and an abandoned wait (cancelled
// by an awaitable operator) unregisters itself.
//
// Notify: at most one stored permit; notify_one wakes the longest waiter or stores the permit.
//
// g++ 12: never co_await inside a while/if condition; await into a local first. Never build a
// non-trivial temporary inside a co_await expression (it is destroyed twice): name it first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/devector.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace zuka_net::sync {

// A one-slot wake-up for one suspended waiter.
class Wake {
public:
    explicit Wake(boost::asio::any_io_executor ex) : ch_(ex, 1) {}
    void signal() { ch_.try_send(boost::system::error_code{}); }
    // The channel's own awaitable: no coroutine frame of its own. The wake outlives the wait.
    boost::asio::awaitable<void> wait() { return ch_.async_receive(boost::asio::use_awaitable); }

    // Set (before the signal) when a deadline watched for this wake passes.
    std::atomic<bool> deadline_passed{false};

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// The deadlines of many waits on one timer per io_context. A deadline later than the one the timer
// is armed for changes nothing on the timer, and a withdrawn deadline is only taken off the list (a
// timer that fires with nothing due arms again for the earliest left). So a wait that ends before
// its deadline, the usual case, costs no timer change and wakes no other thread.
class DeadlineService : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = DeadlineService;
    static inline boost::asio::execution_context::id id;

    explicit DeadlineService(boost::asio::execution_context& ctx) : service(ctx) {}

    // The service of the executor's context; its timer is made on first use, on that context.
    static DeadlineService& of(const boost::asio::any_io_executor& ex) {
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        auto& svc = boost::asio::use_service<DeadlineService>(ctx);
        std::lock_guard lock(svc.m_);
        if (!svc.timer_) {
            // Untracked: a waiting timer never keeps the context's run() from returning.
            svc.strand_.emplace(boost::asio::make_strand(
                boost::asio::any_io_executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked))));
            svc.timer_.emplace(*svc.strand_);
        }
        return svc;
    }

    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Wake> wake;
    };

    std::uint64_t add(Clock::time_point at, std::shared_ptr<Wake> wake) {
        bool arm = false;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_);
            if (shut_) return 0;
            id = ++next_id_;
            waits_.emplace(at, Entry{id, std::move(wake)});
            if (!armed_ || at < *armed_) {
                armed_ = at;
                arm = true;
            }
        }
        if (arm) boost::asio::post(*strand_, [this] { arm_timer(); });
        return id;
    }

    void remove(Clock::time_point at, std::uint64_t id) {
        std::lock_guard lock(m_);
        auto [b, e] = waits_.equal_range(at);
        for (auto it = b; it != e; ++it)
            if (it->second.id == id) {
                waits_.erase(it);
                return;
            }
    }

private:
    void shutdown() override {
        std::lock_guard lock(m_);
        shut_ = true;
        waits_.clear();
    }

    // On the strand.
    void arm_timer() {
        std::optional<Clock::time_point> at;
        {
            std::lock_guard lock(m_);
            at = armed_;
        }
        if (!at) return;
        timer_->expires_at(*at);  // a wait armed for a later time ends as aborted
        timer_->async_wait([this](boost::system::error_code ec) {
            if (!ec) fire();
        });
    }

    // On the strand.
    void fire() {
        std::vector<Entry> due;
        {
            std::lock_guard lock(m_);
            const auto now = Clock::now();
            while (!waits_.empty() && waits_.begin()->first <= now) {
                due.push_back(std::move(waits_.begin()->second));
                waits_.erase(waits_.begin());
            }
            if (waits_.empty()) armed_.reset();
            else armed_ = waits_.begin()->first;
        }
        for (auto& e : due) {
            e.wake->deadline_passed.store(true);
            e.wake->signal();
        }
        arm_timer();
    }

    std::mutex m_;
    std::multimap<Clock::time_point, Entry> waits_;
    std::optional<Clock::time_point> armed_;  // what the timer waits for, when it waits
    std::uint64_t next_id_ = 0;
    bool shut_ = false;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::optional<boost::asio::steady_timer> timer_;
};

// One wait's deadline: marks and signals `wake` when it passes, until destroyed.
class DeadlineWatch {
public:
    DeadlineWatch(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                  std::shared_ptr<Wake> wake)
        : at_(at), svc_(DeadlineService::of(ex)), id_(svc_.add(at, std::move(wake))) {}
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    ~DeadlineWatch() {
        if (id_) svc_.remove(at_, id_);
    }

private:
    std::chrono::steady_clock::time_point at_;
    DeadlineService& svc_;
    std::uint64_t id_;
};

enum class TrySend { ok, full, closed };
enum class TryRecv { item, empty, closed };

template <class T>
class Chan {
    struct State {
        std::mutex m;
        std::condition_variable cv;  // blocking senders
        boost::container::devector<T> items;
        std::size_t capacity;
        std::size_t senders = 0;
        bool receiver_alive = true;
        std::shared_ptr<Wake> recv_waiter;
        boost::container::devector<std::shared_ptr<Wake>> send_waiters;

        explicit State(std::size_t cap) : capacity(cap) {}
        bool closed_for_send() const { return !receiver_alive; }
        bool has_room() const { return items.size() < capacity; }
        void wake_receiver() {
            if (recv_waiter) {
                recv_waiter->signal();
                recv_waiter.reset();
            }
        }
        void wake_one_sender() {
            if (!send_waiters.empty()) {
                send_waiters.front()->signal();
                send_waiters.pop_front();
            }
            cv.notify_one();
        }
    };

public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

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
            std::lock_guard lock(s_->m);
            if (--s_->senders == 0) s_->wake_receiver();
            s_.reset();
        }
        explicit operator bool() const { return static_cast<bool>(s_); }

        // Never waits. On failure the item stays with the caller.
        TrySend try_send(T& item) const {
            if (!s_) return TrySend::closed;
            std::lock_guard lock(s_->m);
            if (s_->closed_for_send()) return TrySend::closed;
            if (!s_->has_room()) return TrySend::full;
            s_->items.push_back(std::move(item));
            s_->wake_receiver();
            return TrySend::ok;
        }

        // Waits for room. Returns the item back when the receiver is gone.
        boost::asio::awaitable<std::optional<T>> send(T item) const {
            for (;;) {
                std::shared_ptr<Wake> wake;
                {
                    std::lock_guard lock(s_->m);
                    if (s_->closed_for_send()) co_return std::optional<T>(std::move(item));
                    if (s_->has_room()) {
                        s_->items.push_back(std::move(item));
                        s_->wake_receiver();
                        co_return std::nullopt;
                    }
                    wake = std::make_shared<Wake>(co_await boost::asio::this_coro::executor);
                    s_->send_waiters.push_back(wake);
                }
                Unregister guard{s_.get(), wake};
                co_await wake->wait();
            }
        }

        // Blocks the calling thread until there is room. Returns the item back when the receiver is
        // gone. Never call it on a thread that the receiver needs to make progress.
        std::optional<T> blocking_send(T item) const {
            std::unique_lock lock(s_->m);
            s_->cv.wait(lock, [&] { return s_->closed_for_send() || s_->has_room(); });
            if (s_->closed_for_send()) return std::optional<T>(std::move(item));
            s_->items.push_back(std::move(item));
            s_->wake_receiver();
            return std::nullopt;
        }

        bool is_closed() const {
            if (!s_) return true;
            std::lock_guard lock(s_->m);
            return s_->closed_for_send();
        }

    private:
        struct Unregister {
            State* s;
            std::shared_ptr<Wake> w;
            ~Unregister() {
                std::lock_guard lock(s->m);
                auto it = std::find(s->send_waiters.begin(), s->send_waiters.end(), w);
                if (it != s->send_waiters.end()) {
                    s->send_waiters.erase(it);
                } else if (s->has_room() || s->closed_for_send()) {
                    // Woken but possibly abandoned: hand the wake-up on.
                    s->wake_one_sender();
                }
            }
        };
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
        explicit operator bool() const { return static_cast<bool>(s_); }

        TryRecv try_recv(std::optional<T>& out) {
            if (!s_) return TryRecv::closed;
            std::lock_guard lock(s_->m);
            if (!s_->items.empty()) {
                out.emplace(std::move(s_->items.front()));
                s_->items.pop_front();
                s_->wake_one_sender();
                return TryRecv::item;
            }
            return s_->senders == 0 ? TryRecv::closed : TryRecv::empty;
        }

        // The next item, or nothing once every sender is gone and the queue is drained.
        boost::asio::awaitable<std::optional<T>> recv() {
            if (!s_) co_return std::nullopt;
            for (;;) {
                std::shared_ptr<Wake> wake;
                {
                    std::lock_guard lock(s_->m);
                    if (!s_->items.empty()) {
                        std::optional<T> out(std::move(s_->items.front()));
                        s_->items.pop_front();
                        s_->wake_one_sender();
                        co_return out;
                    }
                    if (s_->senders == 0) co_return std::nullopt;
                    wake = std::make_shared<Wake>(co_await boost::asio::this_coro::executor);
                    s_->recv_waiter = wake;
                }
                Unregister guard{s_.get(), wake};
                co_await wake->wait();
            }
        }

        // Like recv, but gives up at the deadline: nothing and `timed_out` set. An item that arrives
        // together with the deadline is taken.
        boost::asio::awaitable<std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline,
                                                            bool& timed_out) {
            timed_out = false;
            if (!s_) co_return std::nullopt;
            // One wake for the whole wait: the deadline and the senders both signal it; a stale
            // signal only costs one more look under the lock.
            std::shared_ptr<Wake> wake;
            std::optional<DeadlineWatch> due;
            for (;;) {
                {
                    std::lock_guard lock(s_->m);
                    if (!s_->items.empty()) {
                        std::optional<T> out(std::move(s_->items.front()));
                        s_->items.pop_front();
                        s_->wake_one_sender();
                        co_return out;
                    }
                    if (s_->senders == 0) co_return std::nullopt;
                    if ((wake && wake->deadline_passed.load()) || std::chrono::steady_clock::now() >= deadline) {
                        timed_out = true;
                        co_return std::nullopt;
                    }
                }
                if (!wake) {
                    auto ex = co_await boost::asio::this_coro::executor;
                    wake = std::make_shared<Wake>(ex);
                    due.emplace(ex, deadline, wake);
                }
                {
                    std::lock_guard lock(s_->m);
                    if (!s_->items.empty() || s_->senders == 0) continue;
                    s_->recv_waiter = wake;
                }
                Unregister guard{s_.get(), wake};
                co_await wake->wait();
            }
        }

        // For waiting on several receivers at once: true when recv would not wait (an item, or the
        // end); otherwise the wake is registered and signalled when that changes.
        bool ready_or_register(const std::shared_ptr<Wake>& w) {
            if (!s_) return true;
            std::lock_guard lock(s_->m);
            if (!s_->items.empty() || s_->senders == 0) return true;
            s_->recv_waiter = w;
            return false;
        }
        void unregister(const std::shared_ptr<Wake>& w) {
            if (!s_) return;
            std::lock_guard lock(s_->m);
            if (s_->recv_waiter == w) s_->recv_waiter.reset();
        }

        // Drops what is queued and makes every send fail from now on.
        void close() {
            if (!s_) return;
            boost::container::devector<T> dropped;
            {
                std::lock_guard lock(s_->m);
                s_->receiver_alive = false;
                dropped.swap(s_->items);
                for (auto& w : s_->send_waiters) w->signal();
                s_->send_waiters.clear();
                s_->recv_waiter.reset();
                s_->cv.notify_all();
            }
            s_.reset();
            // Queued items are destroyed outside the lock: their destructors may call out.
        }

    private:
        struct Unregister {
            State* s;
            std::shared_ptr<Wake> w;
            ~Unregister() {
                std::lock_guard lock(s->m);
                if (s->recv_waiter == w) s->recv_waiter.reset();
            }
        };
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto s = std::make_shared<State>(capacity);
        return {Sender(s), Receiver(s)};
    }
};

// Waits until one of the receivers (null ones are skipped) has an item or has ended; takes nothing,
// so that no item is lost when several are ready. The caller then uses try_recv.
template <class... R>
boost::asio::awaitable<void> wait_any(R*... rs) {
    auto w = std::make_shared<Wake>(co_await boost::asio::this_coro::executor);
    struct Guard {
        std::shared_ptr<Wake> w;
        std::tuple<R*...> rs;
        ~Guard() {
            std::apply([&](auto*... r) { ((r ? r->unregister(w) : void()), ...); }, rs);
        }
    } guard{w, std::tuple<R*...>(rs...)};
    const bool ready = ((rs && rs->ready_or_register(w)) || ...);
    if (ready) co_return;
    co_await w->wait();
}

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
