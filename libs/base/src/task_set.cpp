#include "corvo/base/task_set.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvo::base {

namespace asio = boost::asio;

struct TaskSet::State {
    std::string tag;
    mutable std::mutex m;
    mutable std::condition_variable idle;
    std::size_t in_flight = 0;
    CancellationToken token;

    // `stopped`: the set cancelled the task; the aborted wait it ends with is no failure.
    void ended(std::exception_ptr ep, bool stopped) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const boost::system::system_error& e) {
                if (stopped && e.code() == asio::error::operation_aborted)
                    CORVO_LOG_DEBUG("{} background task stopped", tag);
                else
                    CORVO_LOG_ERROR("{} background task failed: {}", tag, e.what());
            } catch (const std::exception& e) {
                CORVO_LOG_ERROR("{} background task failed: {}", tag, e.what());
            } catch (...) {
                CORVO_LOG_ERROR("{} background task failed", tag);
            }
        }
        std::lock_guard lock(m);
        if (--in_flight == 0) idle.notify_all();
    }
};

namespace {

// A task runs on a strand: the set's cancellation reaches it through the cancellation slot of its
// spawn, emitted on that strand, so no second coroutine waits beside it.
struct Owned {
    std::mutex m;
    asio::cancellation_signal signal;
    bool ended = false;
    std::shared_ptr<void> registration;  // with the set's token, dropped once the task ends
    std::shared_ptr<void> stop_registration;  // with the task's own token, likewise
};

}  // namespace

TaskSet::TaskSet(std::string tag) : state_(std::make_shared<State>()) { state_->tag = std::move(tag); }

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> work) { spawn(std::move(work), own_strand(task_runtime().executor())); }

void TaskSet::spawn(asio::awaitable<void> work, asio::any_io_executor beside) {
    spawn(std::move(work), std::move(beside), std::nullopt);
}

void TaskSet::spawn(asio::awaitable<void> work, asio::any_io_executor beside, std::optional<CancellationToken> stop) {
    CancellationToken token;
    {
        std::lock_guard lock(state_->m);
        ++state_->in_flight;
        token = state_->token;
    }
    // A task for a plain executor gets a strand of its own over it: its cancellation and its end
    // must meet on one strand (racing the task against the set's token off a strand could lose the
    // cancellation of the losing side, so a task that failed at once never ended).
    if (!strand_of(beside)) beside = own_strand(std::move(beside));
    auto owned = std::make_shared<Owned>();
    // The task's end, taken once: when it completes, or when its frame is destroyed unfinished
    // (its io_context destroyed with the task pending). Without the second, the set would count
    // it for ever and its cancellation would stay registered against a strand that is gone.
    struct Ending {
        std::shared_ptr<State> state;
        std::shared_ptr<Owned> owned;
        CancellationToken token;
        std::optional<CancellationToken> stop;
        bool taken = false;
        Ending(std::shared_ptr<State> s, std::shared_ptr<Owned> o, CancellationToken t, std::optional<CancellationToken> st)
            : state(std::move(s)), owned(std::move(o)), token(std::move(t)), stop(std::move(st)) {}
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        void take(std::exception_ptr ep) {
            if (std::exchange(taken, true)) return;
            std::shared_ptr<void> registration, stop_registration;
            {
                std::lock_guard lock(owned->m);
                owned->ended = true;
                registration.swap(owned->registration);
                stop_registration.swap(owned->stop_registration);
            }
            state->ended(ep, token.is_cancelled() || (stop && stop->is_cancelled()));
        }
        ~Ending() { take(nullptr); }
    };
    auto ending = std::make_shared<Ending>(state_, owned, token, stop);
    auto done = [ending](std::exception_ptr ep) { ending->take(ep); };
    asio::co_spawn(beside, std::move(work), asio::bind_cancellation_slot(owned->signal.slot(), std::move(done)));
    // Registered once the task is queued: a set already cancelled ends it at its first await.
    auto cancel_task = [owned, beside] {
        // On the task's strand, where its end also runs: the slot is never used from two threads.
        asio::post(beside, [owned] {
            bool ended;
            {
                std::lock_guard lock(owned->m);
                ended = owned->ended;
            }
            if (!ended) owned->signal.emit(asio::cancellation_type::all);
        });
    };
    auto registration = token.on_cancel(cancel_task);
    std::shared_ptr<void> stop_registration;
    if (stop) stop_registration = stop->on_cancel(cancel_task);
    std::lock_guard lock(owned->m);
    if (owned->ended) return;
    owned->registration = std::move(registration);
    owned->stop_registration = std::move(stop_registration);
}

std::size_t TaskSet::in_flight() const {
    std::lock_guard lock(state_->m);
    return state_->in_flight;
}

bool TaskSet::wait_idle(std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->m);
    return state_->idle.wait_for(lock, within, [&] { return state_->in_flight == 0; });
}

void TaskSet::cancel_all() {
    CancellationToken old;
    {
        std::lock_guard lock(state_->m);
        old = state_->token;
        state_->token = CancellationToken();
    }
    old.cancel();
}

}  // namespace corvo::base
