/*
 * Keeps the current privacy mode in memory and refreshes it from a background coroutine. Callers
 * of get() leave a copy of their request context behind, and each refresh round uses the latest
 * copy to fetch the mode; a pushed mode goes through the same update. Manager and coroutine share
 * one State, whose stop token and future let shutdown cancel the loop and wait for its end. The
 * last part adapts a manager to the telemetry's view of the mode.
 */
#include "domain/privacy_mode/privacy_policy_manager.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "infrastructure/common/app_runtime_info.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

namespace corvo::privacy_mode {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Compared in whole seconds after truncation, so a context 9.9 seconds old counts as 9 and is
// kept.
constexpr std::chrono::seconds context_refresh_age{10};

// A copy of the context that shares nothing with the request's: its key-value store is copied.
chat::AgentContext own_copy(chat::AgentContext context) {
    // The copy gets a store even when the source has none. The source's mutex is held while its
    // values are read because the request may still be writing to them.
    auto store = std::make_shared<chat::KvStore>();
    if (context.kv_store) {
        std::lock_guard lock(context.kv_store->m);
        store->values = context.kv_store->values;
    }
    context.kv_store = std::move(store);
    return context;
}

}  // namespace

// Held by shared_ptr from the manager and from the running coroutine, so it stays valid for
// whichever of them lasts longer. Mode, context and update time have separate locks, which are
// taken one after the other and never nested, so there is no lock order to keep.
struct PrivacyPolicyManager::State {
    Options options;
    mutable std::shared_mutex mode_lock;
    AppPrivacyMode mode = AppPrivacyMode::off;
    mutable std::shared_mutex context_lock;
    std::optional<chat::AgentContext> context;
    mutable std::shared_mutex update_lock;
    std::optional<std::chrono::steady_clock::time_point> last_context_update;

    base::CancellationToken stop;
    // Guards started and ended.
    std::mutex run_lock;
    bool started = false;
    // Empty before start() and again once a stop has collected it; both count as no task to wait
    // for.
    std::optional<std::future<void>> ended;

    void update(AppPrivacyMode m) {
        CORVO_LOG_INFO("new_mode is {}", ide_command::privacy_mode_log_text(m));
        std::unique_lock lock(mode_lock);
        mode = m;
    }
};

PrivacyPolicyManager::PrivacyPolicyManager(Options options) : state_(std::make_shared<State>()) {
    // An empty fetch or clock is filled in before the options reach the state, so the rest of the
    // code calls both without a check.
    if (!options.fetch)
        options.fetch = [](chat::AgentContext context) -> asio::awaitable<FetchResult> {
            co_return co_await ide_command::fetch_app_privacy_mode(context);
        };
    if (!options.clock) options.clock = &std::chrono::steady_clock::now;
    state_->options = std::move(options);
}

PrivacyPolicyManager::~PrivacyPolicyManager() { stop(); }

bool PrivacyPolicyManager::get(const chat::AgentContext& context) {
    // Capturing by reference is enough, since make is called, if at all, before get() returns.
    return get([&context] { return context; });
}

// Answers from the mode in memory and never waits for a fetch; the context kept here serves a
// later refresh round.
bool PrivacyPolicyManager::get(const std::function<chat::AgentContext()>& make) {
    auto now = state_->options.clock();
    bool refresh;
    {
        std::shared_lock lock(state_->update_lock);
        refresh = !state_->last_context_update ||
                  std::chrono::duration_cast<std::chrono::seconds>(now - *state_->last_context_update) >=
                      context_refresh_age;
    }
    if (refresh) {
        // The context is made and copied before the lock is taken, so the caller's function runs
        // with no lock of the manager held and the lock covers just a move.
        auto copy = own_copy(make());
        {
            std::unique_lock lock(state_->context_lock);
            state_->context = std::move(copy);
        }
        {
            std::unique_lock lock(state_->update_lock);
            state_->last_context_update = now;
        }
        CORVO_LOG_DEBUG("[PrivacyPolicyManager] Context updated in get() method");
    }
    // Unknown counts as private along with on.
    return mode() != AppPrivacyMode::off;
}

void PrivacyPolicyManager::update_privacy_mode(AppPrivacyMode mode) { state_->update(mode); }

AppPrivacyMode PrivacyPolicyManager::mode() const {
    std::shared_lock lock(state_->mode_lock);
    return state_->mode;
}

std::optional<chat::AgentContext> PrivacyPolicyManager::stored_context() const {
    std::shared_lock lock(state_->context_lock);
    return state_->context;
}

// The state is taken by value: the coroutine frame then owns a reference, which keeps it alive
// across the fetch even if the manager is destroyed meanwhile.
asio::awaitable<void> PrivacyPolicyManager::refresh_round(std::shared_ptr<State> state) {
    std::optional<chat::AgentContext> context;
    {
        std::shared_lock lock(state->context_lock);
        // Copied out so that the lock is released before the co_await; a fetch may take long, and
        // a mutex must be unlocked by the thread that locked it.
        context = state->context;
    }
    if (!context || context->connect_session_id == state->options.machine_id) co_return;
    auto fetched = co_await state->options.fetch(std::move(*context));
    // a failed fetch leaves the mode as it is; the adapter has logged and reported it
    if (fetched) state->update(*fetched);
}

asio::awaitable<void> PrivacyPolicyManager::refresh_once() { co_await refresh_round(state_); }

asio::awaitable<void> PrivacyPolicyManager::refresh_loop(std::shared_ptr<State> state) {
    // The schedule uses the real steady clock, not the clock from the options, which decides just
    // the age of the kept context.
    auto next = std::chrono::steady_clock::now();
    while (!state->stop.is_cancelled()) {
        // a round that outlasts its period skips the ticks it missed
        auto round = refresh_round(state);
        (void)co_await base::unless_cancelled(std::move(round), state->stop);
        // A cancelled round also returns here, so the token is checked again before another wait
        // is planned.
        if (state->stop.is_cancelled()) break;
        next += state->options.refresh_period;
        auto now = std::chrono::steady_clock::now();
        // With a 30 second period, a round from 0 to 5 leaves the next one at 30, while a round
        // from 0 to 70 finds 30 already past and plans 100.
        if (next < now) next = now + state->options.refresh_period;
        (void)co_await base::sleep_until_unless_cancelled(next, state->stop);
    }
}

void PrivacyPolicyManager::start(asio::any_io_executor ex) {
    std::lock_guard lock(state_->run_lock);
    // The flag is never reset, so a call after stop() does not start a second task.
    if (state_->started) return;
    state_->started = true;
    // Fulfilled by the completion handler however the coroutine ends, so a waiter is released
    // after an exception too; the exception is logged there and not passed to the future.
    auto done = std::make_shared<std::promise<void>>();
    state_->ended = done->get_future();
    // On a strand of its own: each round races the stop token (`||`), whose branches must not run
    // on two threads at once.
    asio::co_spawn(base::own_strand(ex), refresh_loop(state_), [done](std::exception_ptr e) {
        if (e) CORVO_LOG_ERROR("[PrivacyPolicyManager] refresh task ended by an exception");
        done->set_value();
    });
}

// The future is taken out under the lock and waited for outside it, so other callers are not held
// up by the wait. A second call finds nothing to wait for.
void PrivacyPolicyManager::stop() {
    state_->stop.cancel();
    std::optional<std::future<void>> ended;
    {
        std::lock_guard lock(state_->run_lock);
        ended = std::move(state_->ended);
        // Moving from an optional leaves it engaged with a moved-from future, hence the explicit
        // reset.
        state_->ended.reset();
    }
    // A runtime halted at exit never ends the task: the process goes down without it.
    if (ended && ended->valid() && !base::task_runtime_halted()) ended->wait();
}

bool PrivacyPolicyManager::stop_within(std::chrono::milliseconds within) {
    state_->stop.cancel();
    std::lock_guard lock(state_->run_lock);
    // Never started, or already collected by an earlier stop: nothing is running.
    if (!state_->ended || !state_->ended->valid()) return true;
    // On a timeout the future stays in place, so a later call or the destructor can wait for it
    // again.
    if (state_->ended->wait_for(within) != std::future_status::ready) return false;
    state_->ended.reset();
    return true;
}

namespace {
// Lets the shutdown functions find the manager without creating it; null until the first use has
// started the refresh task.
std::atomic<PrivacyPolicyManager*> process_manager{nullptr};
}  // namespace

PrivacyPolicyManager& privacy_policy_manager() {
    // Destroyed at exit or unload, which stops its refresh task and waits for it to end: the
    // library's shutdown has ended it before, while the runtime still ran.
    static PrivacyPolicyManager manager([] {
        PrivacyPolicyManager::Options options;
        options.machine_id = common::app_runtime_info().machine_id;
        return options;
    }());
    static std::once_flag started;
    std::call_once(started, [] {
        manager.start(base::task_runtime().executor());
        process_manager.store(&manager);
    });
    return manager;
}

void cancel_privacy_refresh() {
    // A wait of zero makes this a plain cancel; the end of the task is awaited separately through
    // wait_privacy_refresh_idle.
    if (auto* manager = process_manager.load()) (void)manager->stop_within(std::chrono::milliseconds(0));
}

bool wait_privacy_refresh_idle(std::chrono::milliseconds within) {
    auto* manager = process_manager.load();
    return !manager || manager->stop_within(within);
}

}  // namespace corvo::privacy_mode

namespace corvo::privacy_mode {

namespace {

class ManagerPrivacySource final : public telemetry::PrivacyModeSource {
public:
    explicit ManagerPrivacySource(PrivacyPolicyManager* manager) : manager_(manager) {}

    telemetry::PrivacyMode privacy_mode(const telemetry::DrelmEventContext* context) const override {
        // A null pointer is resolved at each read and not at construction, so installing the
        // source does not yet create the process-wide manager.
        auto& manager = manager_ ? *manager_ : privacy_policy_manager();
        // Handing the manager the event's request context is how it learns which IDE to ask; the
        // manager keeps one only every few seconds, so it is made only then.
        if (context) {
            // The returned bool is ignored because it merges on and unknown, which the switch
            // below has to tell apart.
            manager.get([context] {
                chat::AgentContext request;
                request.user_info = context->user_info;
                request.connect_session_id = context->connect_session_id;
                request.streamlined_common_params = context->streamlined_common_params;
                return request;
            });
        }
        switch (manager.mode()) {
            case AppPrivacyMode::on: return telemetry::PrivacyMode::on;
            case AppPrivacyMode::off: return telemetry::PrivacyMode::off;
            case AppPrivacyMode::unknown: break;
        }
        return telemetry::PrivacyMode::unknown;
    }

private:
    PrivacyPolicyManager* manager_;
};

}  // namespace

std::shared_ptr<const telemetry::PrivacyModeSource> telemetry_privacy_source() {
    return std::make_shared<ManagerPrivacySource>(nullptr);
}

std::shared_ptr<const telemetry::PrivacyModeSource> telemetry_privacy_source(PrivacyPolicyManager& manager) {
    return std::make_shared<ManagerPrivacySource>(&manager);
}

}  // namespace corvo::privacy_mode
