// The history store's background compactions: tasks of one process-wide set, each registered by
// its chat session so that it can be found and cancelled.
#include "domain/agent_v3/history_provider/store.hpp"

#include "domain/agent_v3/history_provider/store_shared.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <map>
#include <mutex>

namespace corvo::agent_v3 {

namespace asio = boost::asio;
namespace hist = framework::agent;
using history_v2::HistoryReadScope;

namespace {

base::TaskSet& compaction_tasks() {
    // Allocated once and not deleted, so no destructor runs at process exit while compactions may
    // still refer to the set.
    static auto* set = new base::TaskSet("[HistoryStore]");
    return *set;
}

struct CompactionEntry {
    // Tells apart successive compactions of the same session, which share one key in the registry.
    std::uint64_t id = 0;
    base::CancellationToken cancel;
};

// The running compactions by chat session id.
struct CompactionRegistry {
    std::mutex mutex;
    // The transparent comparison lets take and contains search with a string_view without building
    // a string.
    std::map<std::string, CompactionEntry, std::less<>> entries;
    // Incremented before use, so the first compaction gets id 1 and 0 is left to mean an entry or
    // job not yet registered.
    std::uint64_t next_id = 0;

    std::uint64_t put(const std::string& key, base::CancellationToken cancel) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++next_id;
        entries[key] = CompactionEntry{id, std::move(cancel)};
        return id;
    }
    // Only the entry the task put there: a later start for the key keeps its own.
    void forget(const std::string& key, std::uint64_t id) {
        // If a session's compaction with id 1 is followed by a second start with id 2, the entry
        // holds 2. When the first task ends, its id does not match and the newer entry stays.
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        if (it != entries.end() && it->second.id == id) entries.erase(it);
    }
    // Finds and removes under one lock, so of two callers cancelling the same key only one gets
    // the entry. The task's own forget then finds nothing and does no harm.
    std::optional<CompactionEntry> take(std::string_view key) {
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        CompactionEntry entry = std::move(it->second);
        entries.erase(it);
        return entry;
    }
    bool contains(std::string_view key) {
        std::lock_guard lock(mutex);
        return entries.find(key) != entries.end();
    }
};

// Shared with each compaction, which holds it until it has forgotten its entry: one that ends after
// the process began to exit still finds it.
const std::shared_ptr<CompactionRegistry>& compactions() {
    static const auto registry = std::make_shared<CompactionRegistry>();
    return registry;
}

// What one background compaction owns.
struct CompactionJob {
    std::string key;  // the chat session id
    std::uint64_t id = 0;
    base::CancellationToken cancel;
    std::shared_ptr<history_v2::HistoryV2Service> history_service;
    std::shared_ptr<chat_message::ChatMessageService> chat_message_service;
    HistoryRunContext run;
    std::shared_ptr<const model::CustomModel> compaction_model;
    std::optional<HistoryReadScope> scope;
    std::optional<std::string> reminders;
};

// Removes the job's entry however the task ends: finished, cancelled, or ended by the shutdown.
struct ForgetOnEnd {
    std::shared_ptr<CompactionRegistry> registry;
    std::string key;
    std::uint64_t id;
    ~ForgetOnEnd() { registry->forget(key, id); }
};

// Takes the job by value so that its data lives in the coroutine across suspensions. The rows are
// listed when the task runs, with limit 0 and not the query limit that saves and loads ask for.
// The token limit comes from the compaction model, not from the run's. Errors are returned as text
// because they only go to the log.
asio::awaitable<std::expected<void, std::string>> compact(CompactionJob job) {
    auto listing = job.chat_message_service->get_list_by_session_id(job.key, 0, std::nullopt);
    auto rows = co_await std::move(listing);
    if (!rows) co_return std::unexpected(rows.error().display());
    auto compacting = job.history_service->compact_history(
        job.run.agent_context, job.run.chat_context, store_detail::or_empty(job.run.run_config), job.compaction_model,
        store_detail::ids_of(rows->items), job.run.user_message_id, job.scope,
        store_detail::history_token_limit(job.compaction_model.get()), job.reminders);
    auto compacted = co_await std::move(compacting);
    if (!compacted) co_return std::unexpected(task::display_text(compacted.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_compaction(CompactionJob job) {
    // Declared first and so destroyed last: the session counts as compacting until the work below
    // has been released.
    ForgetOnEnd forget{compactions(), job.key, job.id};
    // Passes a copy, because the job's token and key are still needed here for the wait and the
    // log.
    auto work = compact(job);
    // The result has two levels: an empty outer one means the token was cancelled first, and an
    // error in the inner one means the compaction itself failed. Both end in the log, as nobody
    // awaits this task for a result.
    auto waited = co_await base::unless_cancelled(std::move(work), job.cancel);
    if (!waited) {
        CORVO_LOG_WARN("async compaction canceled");
    } else if (!*waited) {
        CORVO_LOG_DEBUG("[HistoryStore] async compaction of {} failed: {}", job.key, waited->error());
    }
}

}  // namespace

// Prepares a job that owns all it needs, registers it and returns without waiting for it. Success
// therefore means only that the compaction was started. An unknown agent, or the steps that choose
// the model and render the reminders, come before registration, so until then the session is not
// reported as compacting.
hist::HistoryResult<void> HistoryStore::start_async_compaction(HistoryRequest request, bool use_run_config,
                                                               HistoryRunContext run) {
    forget_kept_read();
    base::CancellationToken cancel;
    const std::string key = store_detail::session_id_of(request.run_reference);
    auto agent = services_.agent_configs ? services_.agent_configs->find(request.agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{request.agent_name}));
    (void)services_.llm_provider->for_agent(*agent);

    CompactionJob job;
    if (use_run_config) {
        job.compaction_model = store_detail::or_empty(run.run_config);
    } else {
        model::CustomModel summary = co_await summary_model(run.agent_context, run.run_config, model::AgentScene::vond_coder);
        job.compaction_model = std::make_shared<const model::CustomModel>(std::move(summary));
    }
    job.reminders = co_await load_session_initialized_system_reminders(run);
    job.key = key;
    job.cancel = cancel;
    job.history_service = services_.history_service;
    job.chat_message_service = services_.chat_message_service;
    // The kind is fixed at 1 whatever the request says, so the flag alone chooses: set, it covers
    // the root runs; clear, only the requesting agent run.
    job.scope = history_scope(1, request.scope_flag, store_detail::scope_text_of(request.run_reference));
    // Moved last, since the summary model and the reminders above are still built from the run.
    job.run = std::move(run);
    // The entry is in place before the task can end and remove it.
    job.id = compactions()->put(key, std::move(cancel));
    // The job holds shared ownership of the services, so the task does not depend on this store
    // staying alive.
    compaction_tasks().spawn(run_compaction(std::move(job)));
    co_return std::expected<void, HistoryError>{};
}

asio::awaitable<void> HistoryStore::cancel_async_compaction(std::string key) {
    forget_kept_read();
    // The entry is removed before the token is cancelled, so has_async_compaction answers false at
    // once, even if the task is still winding down.
    if (auto entry = compactions()->take(key)) entry->cancel.cancel();
    co_return;
}

asio::awaitable<bool> HistoryStore::has_async_compaction(std::string key) { co_return compactions()->contains(key); }

// Reaches the compactions of every store and session in the process. The registry is left alone
// here, because each task removes its own entry as it ends.
void cancel_history_compactions() { compaction_tasks().cancel_all(); }

bool wait_history_compactions_idle(std::chrono::milliseconds within) { return compaction_tasks().wait_idle(within); }

std::size_t history_compactions_in_flight() { return compaction_tasks().in_flight(); }

}  // namespace corvo::agent_v3
