#pragma once
// Queues.
//
// MpscQueue: an unbounded first-in-first-out queue with any number of sending ends, for handing
// items between threads. Sending never waits and fails only when the receiving end is gone; the
// receiver waits without a time-out or polls; it sees "closed" once every sending end is gone and
// the queue is empty.
//
// AsyncQueue: the same contract for coroutines, optionally bounded (a send then waits for room),
// for any number of sending and receiving tasks. A send to a receiver that is running costs no
// thread wake: the item is queued and the receiver takes it without suspending when it looks
// again. A receiver that waits is resumed on its own executor as the continuation of the sender's
// handler (on the same thread once that handler ends, when the sender runs on the same context).
// A receive may have a deadline (all deadlines of one context share one timer), a thread outside
// the runtime may block until there is room, and wait_any waits on several receivers at once.
//
// Note for callers: g++ 12 miscompiles a co_await inside a while or if condition (the frame of the
// coroutine gets corrupted); await into a local first, then test it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "corvo/base/detail/deadline_list.hpp"
#include "corvo/base/detail/item_ring.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::base {

enum class RecvStatus { item, empty, closed };
enum class SendStatus { sent, full, closed };

// The executor a parked wait is resumed on: its handler's own, never blocking and as a continuation
// of the handler that wakes it (what asio::defer would make of it), counting the wait as work of
// its context unless that is a task runtime's, which runs until it is stopped whatever work is
// counted. Asio wraps a strand or a traced executor again on the heap for each property it is
// given, and a waiter waits on one executor wait after wait, so the last one made is kept (it
// counts work only where the given executor did). Its owner lets it go outside its own lock, as it
// may hold the last reference to a strand.
class ResumingExecutor {
public:
    boost::asio::any_io_executor operator()(boost::asio::any_io_executor ex);

private:
    boost::asio::any_io_executor given_, resuming_;
    bool counted_ = true;  // a wait is counted as its context's work
};

namespace detail {

// Runs a parked handler behind the handler that is running, on the parked one's executor.
template <class Handler, class... Args>
struct Resumption {
    Handler handler;
    std::tuple<Args...> args;
    void operator()() { std::apply(std::move(handler), std::move(args)); }
};

// The handler and its arguments are moved once, into the resumption; `ex` is one that
// ResumingExecutor made.
template <class Handler, class... Args>
void resume_handler(boost::asio::any_io_executor ex, Handler&& handler, Args&&... args) {
    ex.execute(Resumption<std::decay_t<Handler>, std::decay_t<Args>...>{std::forward<Handler>(handler),
                                                                        {std::forward<Args>(args)...}});
}

}  // namespace detail

class ReadySignal;
namespace detail {
void fire(ReadySignal& signal);
}  // namespace detail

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
    using error_code = boost::system::error_code;
    using RecvHandler = boost::asio::any_completion_handler<void(error_code, std::optional<T>)>;
    // A send that fails hands its item back.
    using SendHandler = boost::asio::any_completion_handler<void(error_code, std::optional<T>)>;
    using Watchers = std::vector<std::shared_ptr<ReadySignal>>;

    // A parked receive or send. Handlers are only ever moved into a new object, never assigned:
    // Asio's move assignment of a type-erased handler wraps the handler in itself.
    struct Reader {
        Reader(std::uint64_t i, RecvHandler h, boost::asio::any_io_executor e)
            : id(i), handler(std::move(h)), ex(std::move(e)) {}
        std::uint64_t id;
        RecvHandler handler;
        boost::asio::any_io_executor ex;  // the handler's own, keeping its context running
    };
    struct Writer {
        Writer(std::uint64_t i, SendHandler h, boost::asio::any_io_executor e, T v)
            : id(i), handler(std::move(h)), ex(std::move(e)), item(std::move(v)) {}
        std::uint64_t id;
        SendHandler handler;
        boost::asio::any_io_executor ex;
        T item;
    };

    static void resume(Reader&& r, error_code ec, std::optional<T> item) {
        detail::resume_handler(std::move(r.ex), std::move(r.handler), ec, std::move(item));
    }
    // On success the item has moved into the queue already; on failure it goes back to the sender.
    static void resume(Writer&& w, error_code ec) {
        std::optional<T> back;
        if (ec) back.emplace(std::move(w.item));
        detail::resume_handler(std::move(w.ex), std::move(w.handler), ec, std::move(back));
    }
    static void fire(Watchers& ready) {
        for (auto& w : ready) detail::fire(*w);
    }

    template <class W>
    static std::optional<W> pop_front(std::list<W>& waiters) {
        if (waiters.empty()) return std::nullopt;
        std::optional<W> w(std::in_place, std::move(waiters.front()));
        waiters.pop_front();
        return w;
    }

    enum class Took { item, empty, ended, closed };
    enum class Offered { sent, full, closed };

    struct State final : detail::Expiring {
        State(boost::asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}
        boost::asio::any_io_executor ex;  // for handlers that bring no executor of their own
        const std::size_t capacity;

        std::mutex m;  // guards what follows
        ResumingExecutor resuming_readers;
        detail::ItemRing<T> items;
        std::list<Reader> readers;  // only while `items` is empty
        std::list<Writer> writers;  // only while `items` is full
        Watchers watchers;          // only while nothing is ready
        std::condition_variable room;  // for blocked threads
        std::size_t blocked = 0;
        std::uint64_t next_id = 0;
        bool senders_gone = false;
        bool closed = false;

        // The executor a reader whose handler came with `hex` is resumed on.
        boost::asio::any_io_executor reader_executor(boost::asio::any_io_executor hex) {
            std::lock_guard lock(m);
            return resuming_readers(std::move(hex));
        }

        bool ready_locked() const { return closed || senders_gone || !items.empty() || !writers.empty(); }

        // Takes the oldest item; a parked writer's item moves up into the room it leaves (`freed`
        // is resumed by the caller once the lock is released).
        Took take_locked(std::optional<T>& out, std::optional<Writer>& freed) {
            if (closed) return Took::closed;
            if (items.empty() && writers.empty()) return senders_gone ? Took::ended : Took::empty;
            freed = pop_front(writers);
            if (!items.empty()) {
                out.emplace(std::move(items.front()));
                items.pop_front();
                if (freed) items.push_back(std::move(freed->item));
                else if (blocked) room.notify_one();
            } else {
                out.emplace(std::move(freed->item));
            }
            return Took::item;
        }
        Took take(std::optional<T>& out) {
            std::optional<Writer> freed;
            Took took;
            {
                std::lock_guard lock(m);
                took = take_locked(out, freed);
            }
            if (freed) resume(std::move(*freed), error_code{});
            return took;
        }

        // Hands the item to a parked reader (`woken`, resumed by the caller once the lock is
        // released), or queues it when there is room (`ready`, the watchers to fire once the lock
        // is released); `item` is left as it was unless sent.
        Offered offer_locked(T& item, std::optional<Reader>& woken, Watchers& ready) {
            if (closed) return Offered::closed;
            woken = pop_front(readers);
            if (!woken) {
                if (items.size() >= capacity) return Offered::full;
                items.push_back(std::move(item));
                ready.swap(watchers);
            }
            return Offered::sent;
        }
        Offered offer(T& item) {
            std::optional<Reader> woken;
            Watchers ready;
            Offered offered;
            {
                std::lock_guard lock(m);
                offered = offer_locked(item, woken, ready);
            }
            if (woken) resume(std::move(*woken), error_code{}, std::optional<T>(std::move(item)));
            fire(ready);
            return offered;
        }

        // Blocks the calling thread while the queue is full; gives the item back when closed.
        std::optional<T> offer_blocking(T item) {
            std::optional<Reader> woken;
            Watchers ready;
            Offered offered;
            {
                std::unique_lock lock(m);
                for (;;) {
                    offered = offer_locked(item, woken, ready);
                    if (offered != Offered::full) break;
                    ++blocked;
                    room.wait(lock);
                    --blocked;
                }
            }
            if (offered == Offered::closed) return std::optional<T>(std::move(item));
            if (woken) resume(std::move(*woken), error_code{}, std::optional<T>(std::move(item)));
            fire(ready);
            return std::nullopt;
        }

        bool ready() {
            std::lock_guard lock(m);
            return ready_locked();
        }
        bool is_closed() {
            std::lock_guard lock(m);
            return closed;
        }

        // True when ready; otherwise `w` is fired once the queue becomes ready.
        bool watch(const std::shared_ptr<ReadySignal>& w) {
            std::lock_guard lock(m);
            if (ready_locked()) return true;
            watchers.push_back(w);
            return false;
        }
        void unwatch(const std::shared_ptr<ReadySignal>& w) {
            std::lock_guard lock(m);
            std::erase(watchers, w);
        }

        void expire(std::uint64_t id) override { cancel(id, boost::asio::error::timed_out); }

        // With `due`, the wait ends timed out at `at` (the entry is made in `*due`, which the
        // caller keeps until the wait has ended).
        void park_reader(const std::shared_ptr<State>& self, RecvHandler handler, boost::asio::any_io_executor hex,
                         boost::asio::cancellation_slot slot, std::optional<detail::DeadlineEntry>* due,
                         std::chrono::steady_clock::time_point at) {
            std::optional<T> item;
            std::optional<Writer> freed;
            Took took;
            {
                std::lock_guard lock(m);
                took = take_locked(item, freed);
                if (took == Took::empty) {
                    const std::uint64_t id = ++next_id;
                    if (slot.is_connected())
                        slot.assign([weak = std::weak_ptr<State>(self), id](boost::asio::cancellation_type) {
                            if (auto s = weak.lock()) s->cancel(id, boost::asio::error::operation_aborted);
                        });
                    if (due) due->emplace(hex, at, std::weak_ptr<detail::Expiring>(self), id);
                    readers.emplace_back(id, std::move(handler), std::move(hex));
                    return;
                }
            }
            if (freed) resume(std::move(*freed), error_code{});
            const error_code ec = took == Took::item    ? error_code{}
                                  : took == Took::ended ? error_code(boost::asio::error::eof)
                                                        : error_code(boost::asio::error::broken_pipe);
            detail::resume_handler(std::move(hex), std::move(handler), ec, std::move(item));
        }

        void park_writer(const std::shared_ptr<State>& self, SendHandler handler, boost::asio::any_io_executor hex,
                         boost::asio::cancellation_slot slot, T item) {
            std::optional<Reader> woken;
            Watchers ready;
            Offered offered;
            {
                std::lock_guard lock(m);
                offered = offer_locked(item, woken, ready);
                if (offered == Offered::full) {
                    const std::uint64_t id = ++next_id;
                    if (slot.is_connected())
                        slot.assign([weak = std::weak_ptr<State>(self), id](boost::asio::cancellation_type) {
                            if (auto s = weak.lock()) s->cancel(id, boost::asio::error::operation_aborted);
                        });
                    writers.emplace_back(id, std::move(handler), std::move(hex), std::move(item));
                    ready.swap(watchers);  // a parked writer is an item to take (capacity 0)
                }
            }
            fire(ready);
            if (offered == Offered::full) return;
            if (woken) resume(std::move(*woken), error_code{}, std::optional<T>(std::move(item)));
            std::optional<T> back;
            error_code ec;
            if (offered == Offered::closed) {
                ec = boost::asio::error::broken_pipe;
                back.emplace(std::move(item));
            }
            detail::resume_handler(std::move(hex), std::move(handler), ec, std::move(back));
        }

        // Ends a parked wait with `ec` (nothing when it has ended already).
        void cancel(std::uint64_t id, error_code ec) {
            std::unique_lock lock(m);
            for (auto it = readers.begin(); it != readers.end(); ++it) {
                if (it->id != id) continue;
                Reader r(std::move(*it));
                readers.erase(it);
                lock.unlock();
                resume(std::move(r), ec, std::nullopt);
                return;
            }
            for (auto it = writers.begin(); it != writers.end(); ++it) {
                if (it->id != id) continue;
                Writer w(std::move(*it));
                writers.erase(it);
                lock.unlock();
                resume(std::move(w), ec);
                return;
            }
        }

        // The last sending end is gone: parked readers see the end (none are parked while items wait).
        void end_of_senders() {
            std::list<Reader> ended;
            Watchers ready;
            {
                std::lock_guard lock(m);
                senders_gone = true;
                ended.swap(readers);
                ready.swap(watchers);
            }
            while (std::optional<Reader> r = pop_front(ended))
                resume(std::move(*r), boost::asio::error::eof, std::nullopt);
            fire(ready);
        }

        void close() {
            detail::ItemRing<T> dropped;
            std::list<Reader> rs;
            std::list<Writer> ws;
            Watchers ready;
            ResumingExecutor resuming;
            {
                std::lock_guard lock(m);
                closed = true;
                std::swap(resuming, resuming_readers);
                dropped.swap(items);
                rs.swap(readers);
                ws.swap(writers);
                ready.swap(watchers);
                room.notify_all();
            }
            while (std::optional<Reader> r = pop_front(rs))
                resume(std::move(*r), boost::asio::error::broken_pipe, std::nullopt);
            while (std::optional<Writer> w = pop_front(ws)) resume(std::move(*w), boost::asio::error::broken_pipe);
            fire(ready);
            // Queued items and the kept executor are destroyed here, outside the lock: their
            // destructors may call out.
        }
    };

    // Waits for an item, the end or the close; the cancellation slot of the token ends the wait.
    template <class Token>
    static auto async_receive(std::shared_ptr<State> s, std::optional<detail::DeadlineEntry>* due,
                              std::chrono::steady_clock::time_point at, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
            [](auto handler, std::shared_ptr<State> state, std::optional<detail::DeadlineEntry>* due,
               std::chrono::steady_clock::time_point at) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto hex = state->reader_executor(boost::asio::get_associated_executor(handler, state->ex));
                state->park_reader(state, RecvHandler(std::move(handler)), std::move(hex), slot, due, at);
            },
            token, std::move(s), due, at);
    }
    template <class Token>
    static auto async_send(std::shared_ptr<State> s, T item, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
            [](auto handler, std::shared_ptr<State> state, T v) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto hex = ResumingExecutor{}(boost::asio::get_associated_executor(handler, state->ex));
                state->park_writer(state, SendHandler(std::move(handler)), std::move(hex), slot, std::move(v));
            },
            token, std::move(s), std::move(item));
    }

    // Ends the queue for the receiver once the last sending end is gone.
    struct SenderLife {
        explicit SenderLife(std::shared_ptr<State> st) : s(std::move(st)) {}
        SenderLife(const SenderLife&) = delete;
        SenderLife& operator=(const SenderLife&) = delete;
        ~SenderLife() { s->end_of_senders(); }
        std::shared_ptr<State> s;
    };

public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    class Sender {
    public:
        Sender() = default;
        Sender(std::shared_ptr<State> s, std::shared_ptr<SenderLife> life) : s_(std::move(s)), life_(std::move(life)) {}
        explicit operator bool() const { return static_cast<bool>(s_); }

        // Never waits; false when closed or full.
        bool try_send(T item) const { return s_ && s_->offer(item) == Offered::sent; }

        // Never waits; unless sent, the item stays with the caller.
        SendStatus offer(T& item) const {
            if (!s_) return SendStatus::closed;
            switch (s_->offer(item)) {
            case Offered::sent: return SendStatus::sent;
            case Offered::full: return SendStatus::full;
            case Offered::closed: break;
            }
            return SendStatus::closed;
        }

        // Waits for room; false when closed or when the wait is cancelled. With room it does not
        // suspend.
        boost::asio::awaitable<bool> send(T item) const {
            if (!s_) co_return false;
            const Offered offered = s_->offer(item);
            if (offered != Offered::full) co_return offered == Offered::sent;
            auto [ec, back] = co_await async_send(s_, std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return !ec;
        }

        // Like send, but an item that could not be sent (closed, or the wait cancelled) comes back.
        boost::asio::awaitable<std::optional<T>> send_or_return(T item) const {
            if (!s_) co_return std::optional<T>(std::move(item));
            const Offered offered = s_->offer(item);
            if (offered == Offered::sent) co_return std::nullopt;
            if (offered == Offered::closed) co_return std::optional<T>(std::move(item));
            auto [ec, back] = co_await async_send(s_, std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return std::move(back);
        }

        // Blocks the calling thread until there is room; the item comes back when the queue is
        // closed. Never call it on a thread that the receiver needs to make progress (a runtime
        // thread).
        std::optional<T> blocking_send(T item) const {
            if (!s_) return std::optional<T>(std::move(item));
            return s_->offer_blocking(std::move(item));
        }

        bool is_closed() const { return !s_ || s_->is_closed(); }

        void reset() {
            s_.reset();
            life_.reset();
        }

    private:
        std::shared_ptr<State> s_;
        std::shared_ptr<SenderLife> life_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), done_(o.done_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            done_ = o.done_;
            return *this;
        }
        ~Receiver() { close(); }

        // The next item, or nothing once every sender is gone and the queue is drained (or the
        // queue was closed, or this wait was cancelled). What is queued is taken without suspending;
        // only a receiver that finds the queue empty waits, and a send then resumes it on its own
        // executor behind the sender's running handler instead of waking another thread.
        boost::asio::awaitable<std::optional<T>> recv() {
            if (done_ || !s_) co_return std::nullopt;
            std::optional<T> item;
            const Took took = s_->take(item);
            if (took == Took::item) co_return item;
            if (took == Took::ended) done_ = true;
            if (took != Took::empty) co_return std::nullopt;
            auto [ec, v] = co_await async_receive(s_, nullptr, std::chrono::steady_clock::time_point(), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec == boost::asio::error::eof) done_ = true;
            co_return std::move(v);
        }

        struct Received {
            std::optional<T> item;
            bool timed_out = false;
            bool cancelled = false;
        };
        // Like recv, but gives up at the deadline (none when it is time_point::max()): nothing,
        // and `timed_out` set. What is queued when the deadline has passed is still taken. A
        // cancelled wait gives nothing with `cancelled` set.
        boost::asio::awaitable<Received> recv_until(std::chrono::steady_clock::time_point deadline) {
            Received out;
            if (done_ || !s_) co_return out;
            const Took took = s_->take(out.item);
            if (took == Took::item) co_return out;
            if (took == Took::ended) done_ = true;
            if (took != Took::empty) co_return out;
            const bool limited = deadline != std::chrono::steady_clock::time_point::max();
            if (limited && std::chrono::steady_clock::now() >= deadline) {
                out.timed_out = true;
                co_return out;
            }
            std::optional<detail::DeadlineEntry> due;
            auto [ec, v] = co_await async_receive(s_, limited ? &due : nullptr, deadline,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
            due.reset();
            if (ec == boost::asio::error::eof) done_ = true;
            out.timed_out = ec == boost::asio::error::timed_out;
            out.cancelled = ec == boost::asio::error::operation_aborted;
            out.item = std::move(v);
            co_return out;
        }

        // Never waits.
        RecvStatus try_recv(std::optional<T>& out) {
            if (done_ || !s_) return RecvStatus::closed;
            switch (s_->take(out)) {
            case Took::item: return RecvStatus::item;
            case Took::empty: return RecvStatus::empty;
            case Took::ended: done_ = true; break;
            case Took::closed: break;
            }
            return RecvStatus::closed;
        }

        bool closed() const { return done_; }
        explicit operator bool() const { return static_cast<bool>(s_); }
        // True when recv would not wait.
        bool ready() const { return done_ || !s_ || s_->ready(); }

        // For wait_any: true when recv would not wait; otherwise `w` is fired once that changes.
        bool ready_or_watch(const std::shared_ptr<ReadySignal>& w) { return done_ || !s_ || s_->watch(w); }
        void unwatch(const std::shared_ptr<ReadySignal>& w) {
            if (s_) s_->unwatch(w);
        }

        // Closes the queue from anywhere: a waiting recv ends with nothing, what is queued is
        // dropped, and sends fail.
        class Closer {
        public:
            Closer() = default;
            explicit Closer(std::shared_ptr<State> s) : s_(std::move(s)) {}
            void close() const {
                if (s_) s_->close();
            }

        private:
            std::shared_ptr<State> s_;
        };
        Closer closer() const { return Closer(s_); }

    private:
        void close() {
            if (s_) s_->close();
        }
        std::shared_ptr<State> s_;
        bool done_ = false;
    };

    // `ex` runs the resumption of waits whose handlers bring no executor of their own. A capacity
    // of 0 hands each item straight to a waiting receiver.
    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex, std::size_t capacity = unbounded) {
        auto s = std::make_shared<State>(std::move(ex), capacity);
        auto life = std::make_shared<SenderLife>(s);
        return {Sender(s, life), Receiver(s)};
    }
};

// One task's wake-up from several queues at once (see wait_any): fired by the first queue that
// becomes ready; a wait that is cancelled gives false.
class ReadySignal {
public:
    explicit ReadySignal(boost::asio::any_io_executor ex);
    ReadySignal(const ReadySignal&) = delete;
    ReadySignal& operator=(const ReadySignal&) = delete;
    ~ReadySignal();
    void fire();
    boost::asio::awaitable<bool> wait();

private:
    explicit ReadySignal(std::pair<AsyncQueue<bool>::Sender, AsyncQueue<bool>::Receiver> ends);
    AsyncQueue<bool>::Sender tx_;
    AsyncQueue<bool>::Receiver rx_;
};

// Waits until one of the receivers (null ones are skipped) would not wait: it holds an item or has
// ended. Takes nothing, so that no item is lost when several are ready; the caller then uses
// try_recv. A cancelled wait throws, as asio's awaitables do.
template <class... R>
boost::asio::awaitable<void> wait_any(R*... rs) {
    auto w = std::make_shared<ReadySignal>(co_await boost::asio::this_coro::executor);
    struct Guard {
        std::shared_ptr<ReadySignal> w;
        std::tuple<R*...> rs;
        ~Guard() {
            std::apply([&](auto*... r) { ((r ? r->unwatch(w) : void()), ...); }, rs);
        }
    } guard{w, std::tuple<R*...>(rs...)};
    const bool ready = ((rs && rs->ready_or_watch(w)) || ...);
    if (ready) co_return;
    const bool fired = co_await w->wait();
    if (!fired) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace corvo::base
