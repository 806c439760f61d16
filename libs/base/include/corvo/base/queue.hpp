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
#include <boost/system/error_code.hpp>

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
    using error_code = boost::system::error_code;
    using RecvHandler = boost::asio::any_completion_handler<void(error_code, std::optional<T>)>;
    using SendHandler = boost::asio::any_completion_handler<void(error_code)>;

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

    // Runs a parked handler behind the handler that is running, on the parked one's executor.
    template <class Handler, class... Args>
    struct Resumption {
        Handler handler;
        std::tuple<Args...> args;
        void operator()() { std::apply(std::move(handler), std::move(args)); }
    };
    template <class Handler, class... Args>
    static void resume_handler(boost::asio::any_io_executor ex, Handler handler, Args... args) {
        boost::asio::defer(ex, Resumption<Handler, Args...>{std::move(handler), {std::move(args)...}});
    }
    static void resume(Reader&& r, error_code ec, std::optional<T> item) {
        resume_handler(std::move(r.ex), std::move(r.handler), ec, std::move(item));
    }
    static void resume(Writer&& w, error_code ec) { resume_handler(std::move(w.ex), std::move(w.handler), ec); }

    template <class W>
    static std::optional<W> pop_front(std::list<W>& waiters) {
        if (waiters.empty()) return std::nullopt;
        std::optional<W> w(std::in_place, std::move(waiters.front()));
        waiters.pop_front();
        return w;
    }

    enum class Took { item, empty, ended, closed };
    enum class Offered { sent, full, closed };

    struct State {
        State(boost::asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}
        boost::asio::any_io_executor ex;  // for handlers that bring no executor of their own
        const std::size_t capacity;

        std::mutex m;  // guards what follows
        std::deque<T> items;
        std::list<Reader> readers;  // only while `items` is empty
        std::list<Writer> writers;  // only while `items` is full
        std::uint64_t next_id = 0;
        bool senders_gone = false;
        bool closed = false;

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
        // released), or queues it when there is room; `item` is left as it was unless sent.
        Offered offer_locked(T& item, std::optional<Reader>& woken) {
            if (closed) return Offered::closed;
            woken = pop_front(readers);
            if (!woken) {
                if (items.size() >= capacity) return Offered::full;
                items.push_back(std::move(item));
            }
            return Offered::sent;
        }
        Offered offer(T& item) {
            std::optional<Reader> woken;
            Offered offered;
            {
                std::lock_guard lock(m);
                offered = offer_locked(item, woken);
            }
            if (woken) resume(std::move(*woken), error_code{}, std::optional<T>(std::move(item)));
            return offered;
        }

        bool ready() {
            std::lock_guard lock(m);
            return closed || senders_gone || !items.empty() || !writers.empty();
        }

        void park_reader(const std::shared_ptr<State>& self, RecvHandler handler, boost::asio::any_io_executor hex,
                         boost::asio::cancellation_slot slot) {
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
                            if (auto s = weak.lock()) s->cancel(id);
                        });
                    readers.emplace_back(id, std::move(handler), std::move(hex));
                    return;
                }
            }
            if (freed) resume(std::move(*freed), error_code{});
            const error_code ec = took == Took::item    ? error_code{}
                                  : took == Took::ended ? error_code(boost::asio::error::eof)
                                                        : error_code(boost::asio::error::broken_pipe);
            resume_handler(std::move(hex), std::move(handler), ec, std::move(item));
        }

        void park_writer(const std::shared_ptr<State>& self, SendHandler handler, boost::asio::any_io_executor hex,
                         boost::asio::cancellation_slot slot, T item) {
            std::optional<Reader> woken;
            Offered offered;
            {
                std::lock_guard lock(m);
                offered = offer_locked(item, woken);
                if (offered == Offered::full) {
                    const std::uint64_t id = ++next_id;
                    if (slot.is_connected())
                        slot.assign([weak = std::weak_ptr<State>(self), id](boost::asio::cancellation_type) {
                            if (auto s = weak.lock()) s->cancel(id);
                        });
                    writers.emplace_back(id, std::move(handler), std::move(hex), std::move(item));
                    return;
                }
            }
            if (woken) resume(std::move(*woken), error_code{}, std::optional<T>(std::move(item)));
            const error_code ec = offered == Offered::sent ? error_code{} : error_code(boost::asio::error::broken_pipe);
            resume_handler(std::move(hex), std::move(handler), ec);
        }

        void cancel(std::uint64_t id) {
            std::unique_lock lock(m);
            for (auto it = readers.begin(); it != readers.end(); ++it) {
                if (it->id != id) continue;
                Reader r(std::move(*it));
                readers.erase(it);
                lock.unlock();
                resume(std::move(r), boost::asio::error::operation_aborted, std::nullopt);
                return;
            }
            for (auto it = writers.begin(); it != writers.end(); ++it) {
                if (it->id != id) continue;
                Writer w(std::move(*it));
                writers.erase(it);
                lock.unlock();
                resume(std::move(w), boost::asio::error::operation_aborted);
                return;
            }
        }

        // The last sending end is gone: parked readers see the end (none are parked while items wait).
        void end_of_senders() {
            std::list<Reader> ended;
            {
                std::lock_guard lock(m);
                senders_gone = true;
                ended.swap(readers);
            }
            while (std::optional<Reader> r = pop_front(ended))
                resume(std::move(*r), boost::asio::error::eof, std::nullopt);
        }

        void close() {
            std::deque<T> dropped;
            std::list<Reader> rs;
            std::list<Writer> ws;
            {
                std::lock_guard lock(m);
                closed = true;
                dropped.swap(items);
                rs.swap(readers);
                ws.swap(writers);
            }
            while (std::optional<Reader> r = pop_front(rs))
                resume(std::move(*r), boost::asio::error::broken_pipe, std::nullopt);
            while (std::optional<Writer> w = pop_front(ws)) resume(std::move(*w), boost::asio::error::broken_pipe);
        }
    };

    // Waits for an item, the end or the close; the cancellation slot of the token ends the wait.
    template <class Token>
    static auto async_receive(std::shared_ptr<State> s, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
            [](auto handler, std::shared_ptr<State> state) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto hex = boost::asio::prefer(boost::asio::get_associated_executor(handler, state->ex),
                                               boost::asio::execution::outstanding_work.tracked);
                state->park_reader(state, RecvHandler(std::move(handler)), std::move(hex), slot);
            },
            token, std::move(s));
    }
    template <class Token>
    static auto async_send(std::shared_ptr<State> s, T item, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<State> state, T v) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto hex = boost::asio::prefer(boost::asio::get_associated_executor(handler, state->ex),
                                               boost::asio::execution::outstanding_work.tracked);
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

        // Waits for room; false when closed or when the wait is cancelled. With room it does not
        // suspend.
        boost::asio::awaitable<bool> send(T item) const {
            if (!s_) co_return false;
            const Offered offered = s_->offer(item);
            if (offered != Offered::full) co_return offered == Offered::sent;
            auto [ec] = co_await async_send(s_, std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return !ec;
        }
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
            auto [ec, v] = co_await async_receive(s_, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec == boost::asio::error::eof) done_ = true;
            co_return std::move(v);
        }
        bool closed() const { return done_; }
        // True when recv would not wait.
        bool ready() const { return done_ || !s_ || s_->ready(); }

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

}  // namespace corvo::base
