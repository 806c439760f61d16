/*
 * Fetches model catalogues per function, parses each into fresh maps and merges them into the
 * shared model manager, either for one caller or from a background task that starts at most once
 * per object. The task is a loop over a message queue: pause, context, finished and stop messages
 * reach one coroutine, so its flags need no lock. Each sync runs beside that loop on its own
 * strand and reports back through the same queue. What other threads need sits in State, which the
 * object and the task share, and stop() waits on a future that is fulfilled when the task's
 * coroutine is destroyed.
 */
#include "domain/model/model_info_sync.hpp"

#include "domain/model/model_catalogue_sync.hpp"

#include "ai_config/source.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace corvo::model {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using RefreshResult = std::expected<void, ModelManagerError>;
using Queue = base::AsyncQueue<ModelSyncMessage>;

// Builds the request for a function's general catalogue. Mode and agent type are passed in because
// the caller has already copied them out of the manager, and the two evaluation fields keep their
// defaults unless the context carries evaluation traffic control.
DetailParamRequest first_request(const chat::AgentContext& context, RawChatFunction function,
                                 std::optional<ModelSmartSelectionMode> mode_type,
                                 std::optional<std::string> agent_type) {
    DetailParamRequest request;
    request.function = raw_chat_function_to_string(function);
    request.need_prompt = true;
    request.poly_prompt = true;
    request.mode_type = mode_type;
    request.agent_type = std::move(agent_type);
    if (context.evaluation_traffic_control) {
        request.ab_force_vids = context.evaluation_traffic_control->ab_force_vids;
        request.ab_autotest_advanced_mode = context.evaluation_traffic_control->ab_autotest_advanced_mode;
    }
    request.access_type = access_type_of(context);
    return request;
}

// One function's refresh as the sync joins it.
asio::awaitable<RefreshResult> refresh_one(const ModelSyncDeps* deps, std::shared_ptr<const chat::AgentContext> context,
                                           RawChatFunction function) {
    co_return co_await refresh_model_config(*deps, *context, function);
}

}  // namespace

asio::awaitable<RefreshResult> refresh_model_config(ModelSyncDeps deps, chat::AgentContext context,
                                                    RawChatFunction function) {
    SharedModelManager& manager = *deps.manager;
    std::optional<ModelSmartSelectionMode> mode_type;
    {
        // The braces release the read access before the fetch below; held longer, it would keep
        // merges from the refreshes of other functions waiting.
        auto state = co_await manager.read();
        mode_type = state->mode_type;
    }
    std::optional<std::string> agent_type;
    {
        auto state = co_await manager.read();
        if (state->agent_type) agent_type = std::string(agent_v3::agent_type_as_str(*state->agent_type));
    }
    const PromptSetForm form = deps.source->prompt_form();

    auto first = co_await deps.source->fetch_local_model_config(
        context, first_request(context, function, mode_type, std::move(agent_type)));
    if (!first) co_return std::unexpected(fetch_model_param_error(first.error()));
    // A failed save is logged and reported; the refresh goes on.
    co_await cache_model_config_response(deps.cache.get(), context, function, *first);

    // Parsing goes into private maps, so a catalogue that fails to parse leaves the manager as it
    // was, and write access is needed just for the merge. The response is moved from here, which
    // is why the cache row is written first.
    ModelMaps maps = new_model_maps();
    auto parsed = parse_model_catalogue(maps, context, function, std::move(*first), false, form);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    {
        auto state = co_await manager.write();
        state->merge(std::move(maps));
    }

    // Built from the state after the first merge, so it can draw on the catalogue just fetched. No
    // request means there is nothing more to fetch, which counts as success.
    std::optional<DetailParamRequest> second_request;
    {
        auto state = co_await manager.read();
        second_request = build_detail_param_request(*state, context, function);
    }
    if (!second_request) co_return RefreshResult{};
    auto second = co_await deps.source->fetch_local_model_config(context, std::move(*second_request));
    // A failure from here on is returned as an error, yet the first catalogue stays merged.
    if (!second) co_return std::unexpected(fetch_model_param_error(second.error()));
    ModelMaps current = new_model_maps();
    auto parsed_current = parse_model_catalogue(current, context, function, std::move(*second), false, form);
    if (!parsed_current) co_return std::unexpected(std::move(parsed_current.error()));
    {
        auto state = co_await manager.write();
        state->merge(std::move(current));
    }
    co_return RefreshResult{};
}

// Failures are logged per function and not returned, so a caller cannot tell from the result
// whether a refresh worked.
asio::awaitable<void> sync_model_info(ModelSyncDeps deps, std::shared_ptr<const chat::AgentContext> context,
                                      std::optional<std::vector<RawChatFunction>> functions) {
    std::vector<RawChatFunction> list =
        functions ? std::move(*functions)
                  : std::vector<RawChatFunction>(std::begin(default_sync_functions), std::end(default_sync_functions));
    // An empty list syncs nothing, unlike an absent one, which selects the defaults.
    if (list.empty()) co_return;
    // The refreshes run on the caller's strand: a cancellation reaches each of them between its
    // steps, never beside a step running on another thread (where it would be lost and a fetch left
    // running). It must be the caller's own strand, not a new one: the group hands its cancellation
    // to each refresh through the refresh's executor, and from another strand that hand-over is
    // queued and can run after the refresh has ended and freed its signal (a use after free in this
    // Boost's co_spawn).
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, refresh_one(nullptr, nullptr, RawChatFunction::unknown), asio::deferred));
    // The group takes a range of one element type, which Op names; the call inside decltype is
    // never run. Deferred operations do not start until the group is awaited.
    std::vector<Op> ops;
    ops.reserve(list.size());
    // Each refresh borrows deps from this coroutine's frame. That holds because the wait below
    // lasts until every refresh has ended.
    for (RawChatFunction function : list) ops.push_back(asio::co_spawn(executor, refresh_one(&deps, context, function), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // One failing refresh does not cancel the others. Errors and results are indexed by position
    // in the list, whatever order the refreshes finish in.
    auto [order, errors, results] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // A cancelled sync (the user logged out) has nothing to report.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto name = raw_chat_function_log_name(list[i]);
        // Must be tested before the result: a refresh that threw leaves a default result, and a
        // default std::expected<void> reads as success.
        if (errors[i]) {
            CORVO_LOG_ERROR("sync model info failed for {}: {}", name, "the refresh was cancelled");
        } else if (results[i]) {
            CORVO_LOG_INFO("Successfully synced model info for {}", name);
        } else {
            CORVO_LOG_ERROR("sync model info failed for {}: {}", name, results[i].error().display());
        }
    }
}

// ---- the background task ----

struct ModelInfoSync::State {
    ModelSyncDeps deps;
    asio::any_io_executor executor;
    std::shared_ptr<ModelSyncControl> control;
    // Set by the first keep_syncing and never cleared, so a stopped object cannot be started
    // again.
    std::atomic<bool> started{false};
    // Guards own_sender, ended and stopped, the fields that keep_syncing and stop() both touch.
    std::mutex m;
    std::optional<Queue::Sender> own_sender;  // the task's own messages (finished, stop)
    std::optional<std::future<void>> ended;
    bool stopped = false;

    mutable std::mutex idle_m;
    mutable std::condition_variable idle_cv;
    // The task's view of whether a sync is in progress, published for threads blocked in wait_idle
    // and guarded by idle_m.
    bool running = false;

    void set_running(bool on) {
        {
            std::lock_guard lock(idle_m);
            running = on;
        }
        idle_cv.notify_all();
    }
};

namespace {

// One sync, cancelled by the token; tells the task when it is over.
asio::awaitable<void> run_one_sync(ModelSyncDeps deps, std::shared_ptr<const chat::AgentContext> context,
                                   base::CancellationToken cancel, Queue::Sender finished) {
    // An exception caught here still lets the finished message go out; without that message the
    // task would go on believing that a sync is running.
    try {
        // Neither awaitable starts until both are awaited together. Whichever succeeds first
        // cancels the other, so a fired token ends the sync and a completed sync drops the wait
        // for the token.
        auto sync = sync_model_info(deps, std::move(context));
        auto cancelled = cancel.cancelled();
        (void)co_await (std::move(sync) || std::move(cancelled));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("model info sync ended by an exception: {}", e.what());
    }
    (void)finished.try_send(ModelSyncFinished{});
}

// Tells stop() the task has ended, however it ended: a cancelled task set ends it at any await.
struct EndSignal {
    std::shared_ptr<ModelInfoSync::State> state;
    std::shared_ptr<std::promise<void>> done;
    EndSignal(std::shared_ptr<ModelInfoSync::State> s, std::shared_ptr<std::promise<void>> d)
        : state(std::move(s)), done(std::move(d)) {}
    // A move leaves the source's done null and there is no copy, so the signal fires once, from
    // the last holder.
    EndSignal(EndSignal&& other) noexcept = default;
    ~EndSignal() {
        if (!done) return;
        // The promise comes last because it releases stop(): by then the control no longer feeds
        // the queue and wait_idle sees no sync.
        state->control->stop_listening();
        state->set_running(false);
        done->set_value();
    }
};

asio::awaitable<void> sync_task(std::shared_ptr<ModelInfoSync::State> state, Queue::Receiver receiver,
                                Queue::Sender own, chat::AgentContext first, EndSignal end) {
    (void)end;
    // Holds the token of the sync in progress. It is cleared by the finished message and not by a
    // cancel, so two syncs never overlap.
    std::optional<base::CancellationToken> running;
    bool stopping = false;
    // A log-out cut the last sync short; the next context of a signed-in user syncs again.
    bool paused = false;
    auto start = [&](chat::AgentContext context) {
        base::CancellationToken token;
        running = token;
        state->set_running(true);
        auto shared = std::make_shared<const chat::AgentContext>(std::move(context));
        // The task awaits its ModelSyncFinished before it ends.
        model_sync_tasks().spawn(run_one_sync(state->deps, std::move(shared), token, own),
                                 asio::make_strand(state->executor));
    };
    start(std::move(first));
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) break;
        if (std::holds_alternative<PauseModelSync>(*message)) {
            // A pause with no sync in progress does not set paused, so a sync that had already
            // completed is not repeated at the next log-in.
            if (running) {
                running->cancel();
                paused = true;
            }
        } else if (auto* context = std::get_if<chat::AgentContext>(&*message)) {
            // A context that arrives before the cancelled sync has reported its end is passed
            // over; paused stays true and a later context resumes.
            if (!running && !stopping && paused && signed_in_as(*context)) {
                paused = false;
                CORVO_LOG_INFO("model syncing resumed after log-in");
                start(std::move(*context));
            }
        } else if (std::holds_alternative<ModelSyncFinished>(*message)) {
            running.reset();
            state->set_running(false);
            if (stopping) break;
        } else if (std::holds_alternative<StopModelSync>(*message)) {
            // With a sync in progress the loop goes on after the cancel: stop, cancel, finished
            // message, then break. With none, no finished message would come, so it breaks at
            // once.
            stopping = true;
            if (!running) break;
            running->cancel();
        }
    }
}

}  // namespace

ModelInfoSync::ModelInfoSync(ModelSyncDeps deps, asio::any_io_executor executor,
                             std::shared_ptr<ModelSyncControl> control)
    : state_(std::make_shared<State>()) {
    state_->deps = std::move(deps);
    state_->executor = std::move(executor);
    state_->control = std::move(control);
}

ModelInfoSync::~ModelInfoSync() { stop(); }

bool ModelInfoSync::keep_syncing(chat::AgentContext context) {
    CORVO_LOG_INFO("keep_syncing_model_info start");
    if (state_->started.exchange(true)) {
        CORVO_LOG_INFO("keep_syncing_model_info is already running");
        return false;
    }
    auto [sender, receiver] = Queue::make(state_->executor);
    auto done = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(state_->m);
        // Paired with stop() under the same lock: either stop() came first and no task is made, or
        // it finds the sender and future stored here.
        if (state_->stopped) return true;
        state_->own_sender = sender;
        state_->ended = done->get_future();
    }
    // Listening starts before the task is spawned, since the task's end calls stop_listening; the
    // other way round, a quick end could leave the control listening for a dead task.
    state_->control->listen(sender);
    model_sync_tasks().spawn(
        sync_task(state_, std::move(receiver), sender, std::move(context), EndSignal(state_, std::move(done))),
        base::own_strand(state_->executor));
    return true;
}

// Made on first use and never deleted, so it outlives the destruction of statics.
base::TaskSet& model_sync_tasks() {
    static auto* set = new base::TaskSet("[ModelSync]");
    return *set;
}

// Takes the future out under the lock and waits outside it, so a second call finds nothing to wait
// for and returns. The wait blocks the calling thread, which must not be one the task needs in
// order to finish.
void ModelInfoSync::stop() {
    std::optional<std::future<void>> ended;
    {
        std::lock_guard lock(state_->m);
        state_->stopped = true;
        if (state_->own_sender) (void)state_->own_sender->try_send(StopModelSync{});
        state_->own_sender.reset();
        ended = std::move(state_->ended);
        state_->ended.reset();
    }
    // A runtime halted at exit never ends the task: the process goes down without it.
    if (ended && ended->valid() && !base::task_runtime_halted()) ended->wait();
}

// Returns the condition's value when the time runs out. A sync that has not yet begun counts as
// idle, because running stays false until the task's first step.
bool ModelInfoSync::wait_idle(std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->idle_m);
    return state_->idle_cv.wait_for(lock, within, [&] { return !state_->running; });
}

}  // namespace corvo::model
