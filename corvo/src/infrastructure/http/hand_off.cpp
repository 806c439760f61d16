#include "infrastructure/http/hand_off.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace corvo::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Only ever constructed, never assigned: Asio's move assignment of a type-erased handler wraps
// the handler in itself without end.
struct Waiter {
    Waiter(Gate::Handler h, asio::any_io_executor ex, std::optional<Gate::Deadline> until)
        : handler(std::move(h)), executor(std::move(ex)), deadline(until) {}
    Waiter(Waiter&&) = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(Waiter&&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Gate::Handler handler;
    asio::any_io_executor executor;  // the handler's, keeping its context running
    std::uint64_t id = 0;
    std::optional<Gate::Deadline> deadline;
};

// The call of a waiter's handler; move-only, as the handler is (a lambda holding it would look
// copyable and be wrapped again in each copy).
struct Resumption {
    Gate::Handler handler;
    error_code ec;
    Resumption(Gate::Handler h, error_code e) : handler(std::move(h)), ec(e) {}
    Resumption(Resumption&&) = default;
    Resumption(const Resumption&) = delete;
    void operator()() { std::move(handler)(ec); }
};

// Behind the running handler, on the waiter's own executor.
void resume(Waiter w, error_code ec) {
    auto ex = std::move(w.executor);
    asio::defer(ex, Resumption(std::move(w.handler), ec));
}

}  // namespace

struct Gate::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}

    asio::any_io_executor ex;
    std::mutex m;  // guards what follows
    bool kept = false;
    std::optional<Waiter> waiter;
    std::uint64_t next_id = 0;
    // Armed lazily: moved only when a wait needs an earlier time than the one it is set for, and
    // otherwise left to fire and look again, so that a wait that ends in time costs no timer call.
    asio::steady_timer timer;
    std::optional<Deadline> armed;

    std::optional<Waiter> take_locked() {
        std::optional<Waiter> w = std::move(waiter);
        waiter.reset();
        return w;
    }

    void arm_locked(Deadline d) {
        if (armed && *armed <= d) return;
        armed = d;
        timer.expires_at(d);
        timer.async_wait([weak = weak_from_this(), d](error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->fired(d);
        });
    }

    void fired(Deadline set_for) {
        std::unique_lock lock(m);
        if (armed != set_for) return;  // set again meanwhile
        armed.reset();
        if (!waiter || !waiter->deadline) return;
        if (*waiter->deadline > std::chrono::steady_clock::now()) {
            arm_locked(*waiter->deadline);
            return;
        }
        auto w = take_locked();
        lock.unlock();
        resume(std::move(*w), asio::error::timed_out);
    }

    static void cancel(const std::weak_ptr<State>& weak, std::uint64_t id) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->m);
        if (!s->waiter || s->waiter->id != id) return;
        auto w = s->take_locked();
        lock.unlock();
        resume(std::move(*w), asio::error::operation_aborted);
    }
};

Gate::Gate(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

Gate::~Gate() {
    std::unique_lock lock(s_->m);
    auto w = s_->take_locked();
    lock.unlock();
    if (w) resume(std::move(*w), asio::error::operation_aborted);
}

void Gate::open() {
    std::unique_lock lock(s_->m);
    if (!s_->waiter) {
        s_->kept = true;
        return;
    }
    auto w = s_->take_locked();
    lock.unlock();
    resume(std::move(*w), {});
}

const asio::any_io_executor& Gate::fallback() const { return s_->ex; }

void Gate::park(Handler handler, asio::any_io_executor ex, std::optional<Deadline> deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waiter w(std::move(handler), asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked), deadline);
    std::unique_lock lock(s_->m);
    if (s_->kept) {
        s_->kept = false;
        lock.unlock();
        resume(std::move(w), {});
        return;
    }
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
        lock.unlock();
        resume(std::move(w), asio::error::timed_out);
        return;
    }
    // One waiter at a time: an older one ends.
    auto older = s_->take_locked();
    w.id = ++s_->next_id;
    if (slot.is_connected())
        slot.assign([weak = std::weak_ptr<State>(s_), id = w.id](asio::cancellation_type) { State::cancel(weak, id); });
    if (deadline) s_->arm_locked(*deadline);
    s_->waiter.emplace(std::move(w));
    lock.unlock();
    if (older) resume(std::move(*older), asio::error::operation_aborted);
}

asio::awaitable<error_code> Gate::wait(std::optional<Deadline> deadline) {
    auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable), deadline);
    co_return ec;
}

}  // namespace corvo::http
