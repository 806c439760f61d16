#include "infrastructure/http/hand_off.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <vector>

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
    std::uint64_t timed = 0;  // its entry among the deadlines (0: none)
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

// Behind the running handler, on the waiter's own executor, which is never-blocking and a
// continuation already (`Gate::State::resuming`): what asio::defer would make of it.
void resume(Waiter w, error_code ec) {
    auto ex = std::move(w.executor);
    ex.execute(Resumption(std::move(w.handler), ec));
}

// The deadlines of every gate on one execution context, timed by one timer. Most waits end long
// before their deadline, so the timer is moved only when a deadline comes earlier than the time it
// is set for, and an ended wait just leaves the list: the timer then fires early, finds nothing due
// and is set for the next deadline. Moving or cancelling a timer hands its old wait to some idle
// thread of the context and wakes it; this way a wait that ends in time costs no timer call at all.
// On the task runtime, which never runs out of work, the timer is left set when nothing waits; on
// another context it is cancelled then, so that the context's run() can return.
class Deadlines final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Deadlines(asio::execution_context& context)
        : service(context), keep_set_(&context == &base::task_runtime().executor().context()) {}

    // A new entry's key; the gate's wait of that key times out once `at` has passed, unless the
    // entry was removed before.
    std::uint64_t add(Gate::Deadline at, const asio::any_io_executor& ex, std::weak_ptr<Gate::State> gate);
    void remove(std::uint64_t key);

private:
    void shutdown() override;
    void set_locked(Gate::Deadline at);
    void fired(Gate::Deadline set_for);

    const bool keep_set_;
    std::mutex m_;  // guards what follows
    bool down_ = false;
    std::uint64_t next_key_ = 0;
    using Due = std::map<std::pair<Gate::Deadline, std::uint64_t>, std::weak_ptr<Gate::State>>;
    using Keys = std::map<std::uint64_t, Gate::Deadline>;
    Due due_;    // by time
    Keys keys_;  // the time of each entry of `due_`
    // The nodes of the entry removed last, for the next one: a reader waits with a deadline wait
    // after wait, and each wait would otherwise allocate and free a node of each list.
    Due::node_type spare_due_;
    Keys::node_type spare_key_;
    std::optional<asio::steady_timer> timer_;
    std::optional<Gate::Deadline> set_for_;
};

}  // namespace

struct Gate::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

    asio::any_io_executor ex;
    Deadlines* deadlines = nullptr;  // of `ex`'s context, found at the first wait with a deadline
    // The executor a waiter is resumed on. Used by the waiting side only, which parks one wait at
    // a time and lets it go when it leaves.
    base::ResumingExecutor resuming;
    std::mutex m;  // guards what follows
    bool kept = false;
    std::optional<Waiter> waiter;
    std::uint64_t next_id = 0;

    // A kept wake, taken by a wait that then need not suspend.
    bool take_kept() {
        std::lock_guard lock(m);
        if (!kept || waiter) return false;
        kept = false;
        return true;
    }

    std::optional<Waiter> take_locked() {
        std::optional<Waiter> w = std::move(waiter);
        waiter.reset();
        if (w && w->timed) deadlines->remove(w->timed);
        return w;
    }

    // The deadline of the entry `key` has passed.
    void timed_out(std::uint64_t key) {
        std::lock_guard lock(m);
        if (!waiter || waiter->timed != key) return;
        waiter->timed = 0;  // already out of the list
        auto w = take_locked();
        resume(std::move(*w), asio::error::timed_out);
    }

    static void cancel(const std::weak_ptr<State>& weak, std::uint64_t id) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->m);
        if (!s->waiter || s->waiter->id != id) return;
        auto w = s->take_locked();
        resume(std::move(*w), asio::error::operation_aborted);
    }
};

namespace {

std::uint64_t Deadlines::add(Gate::Deadline at, const asio::any_io_executor& ex, std::weak_ptr<Gate::State> gate) {
    std::lock_guard lock(m_);
    const std::uint64_t key = ++next_key_;
    if (down_) return key;  // never fires: the context is going
    if (spare_due_ && spare_key_) {
        spare_due_.key() = std::pair(at, key);
        spare_due_.mapped() = std::move(gate);
        due_.insert(std::move(spare_due_));
        spare_key_.key() = key;
        spare_key_.mapped() = at;
        keys_.insert(std::move(spare_key_));
    } else {
        due_.emplace(std::pair(at, key), std::move(gate));
        keys_.emplace(key, at);
    }
    if (!timer_) timer_.emplace(base::threads_of(ex));
    if (!set_for_ || at < *set_for_) set_locked(at);
    return key;
}

void Deadlines::remove(std::uint64_t key) {
    std::lock_guard lock(m_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    auto due = due_.extract(std::pair(it->second, key));
    auto kept = keys_.extract(it);
    if (due && !spare_due_) {
        due.mapped().reset();
        spare_due_ = std::move(due);
    }
    if (!spare_key_) spare_key_ = std::move(kept);
    if (due_.empty() && !keep_set_ && set_for_) {
        set_for_.reset();
        timer_->cancel();
    }
}

void Deadlines::set_locked(Gate::Deadline at) {
    set_for_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, at](error_code ec) {
        if (!ec) fired(at);
    });
}

void Deadlines::fired(Gate::Deadline set_for) {
    std::vector<std::pair<std::uint64_t, std::weak_ptr<Gate::State>>> now_due;
    {
        std::lock_guard lock(m_);
        if (set_for_ != set_for) return;  // set again meanwhile
        set_for_.reset();
        const auto now = std::chrono::steady_clock::now();
        while (!due_.empty() && due_.begin()->first.first <= now) {
            auto entry = due_.extract(due_.begin());
            keys_.erase(entry.key().second);
            now_due.emplace_back(entry.key().second, std::move(entry.mapped()));
        }
        if (!due_.empty()) set_locked(due_.begin()->first.first);
    }
    for (auto& [key, weak] : now_due)
        if (auto gate = weak.lock()) gate->timed_out(key);
}

void Deadlines::shutdown() {
    std::lock_guard lock(m_);
    down_ = true;
    due_.clear();
    keys_.clear();
    spare_due_ = {};
    spare_key_ = {};
    set_for_.reset();
    timer_.reset();
}

}  // namespace

Gate::Gate(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

// A waiter woken from another thread is resumed, and its executor dropped, before the lock is
// released; the waiting side itself, parking, resumes one after.

Gate::~Gate() {
    std::lock_guard lock(s_->m);
    auto w = s_->take_locked();
    if (w) resume(std::move(*w), asio::error::operation_aborted);
}

void Gate::open() {
    std::lock_guard lock(s_->m);
    if (!s_->waiter) {
        s_->kept = true;
        return;
    }
    auto w = s_->take_locked();
    resume(std::move(*w), {});
}

void Gate::leave() {
    asio::any_io_executor made_with;
    base::ResumingExecutor resuming;
    std::lock_guard lock(s_->m);
    auto w = s_->take_locked();
    if (w) resume(std::move(*w), asio::error::operation_aborted);
    made_with.swap(s_->ex);
    std::swap(resuming, s_->resuming);
}

const asio::any_io_executor& Gate::fallback() const { return s_->ex; }

void Gate::park(Handler handler, asio::any_io_executor ex, std::optional<Deadline> deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waiter w(std::move(handler), s_->resuming(std::move(ex)), deadline);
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
    if (deadline) {
        if (!s_->deadlines) s_->deadlines = &asio::use_service<Deadlines>(asio::query(s_->ex, asio::execution::context));
        w.timed = s_->deadlines->add(*deadline, s_->ex, s_);
    }
    s_->waiter.emplace(std::move(w));
    lock.unlock();
    if (older) resume(std::move(*older), asio::error::operation_aborted);
}

asio::awaitable<error_code> Gate::wait(std::optional<Deadline> deadline) {
    if (s_->take_kept()) co_return error_code{};
    auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable), deadline);
    co_return ec;
}

}  // namespace corvo::http
