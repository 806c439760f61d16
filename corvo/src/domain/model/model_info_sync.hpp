#pragma once
// Keeping the model manager up to date. `refresh_model_config` brings one function's catalogue in
// (fetch, cache row, parse, merge, then the same for the user's current configuration);
// `sync_model_info` runs the refreshes of several functions at once inside the caller's task;
// `ModelInfoSync::keep_syncing` starts, once, the owned background task that syncs the fourteen
// default functions for the first request's context and then listens on the model sync control:
// a pause cancels the running sync; a context forwarded there (the request handlers forward theirs
// when `keep_syncing` answers false) resumes a sync that a pause cut short once its user is
// signed in. Start-up makes the one sync
// of the process with its dependencies and control, and the domain module holds it.

#include "domain/records/chat/agent_context.hpp"
#include "domain/model/local_config_source.hpp"
#include "domain/model/model_config_cache.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/model/model_sync_control.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvo::model {

// The functions synced when no list is given, in this order.
inline constexpr RawChatFunction default_sync_functions[] = {
    RawChatFunction::ui_builder_v2, RawChatFunction::vond_coder,    RawChatFunction::chat_v3,
    RawChatFunction::vond_builder,  RawChatFunction::builder_v3,    RawChatFunction::builder,
    RawChatFunction::chat,          RawChatFunction::inline_chat,   RawChatFunction::git_ai,
    RawChatFunction::custom_agent_generation, RawChatFunction::utils, RawChatFunction::code_reviewer,
    RawChatFunction::code_review_summary,     RawChatFunction::system_diagnosis,
};

// What a refresh works with.
struct ModelSyncDeps {
    std::shared_ptr<const LocalConfigSource> source;
    std::shared_ptr<const ModelConfigDbCache> cache;  // null before start-up made it
    SharedModelManager* manager = nullptr;
};

boost::asio::awaitable<std::expected<void, ModelManagerError>> refresh_model_config(ModelSyncDeps deps,
                                                                                    chat::AgentContext context,
                                                                                    RawChatFunction function);

// Runs the refreshes of every listed function (the default list when none is given) at once and
// logs one line per function, in list order, once all have finished.
boost::asio::awaitable<void> sync_model_info(ModelSyncDeps deps, std::shared_ptr<const chat::AgentContext> context,
                                             std::optional<std::vector<RawChatFunction>> functions = std::nullopt);

// The background sync task and its control. Destroying it stops the task (a running sync is
// cancelled) and waits until it has ended.
class ModelInfoSync {
public:
    // The task runs on `executor` and listens on `control` while it runs.
    ModelInfoSync(ModelSyncDeps deps, boost::asio::any_io_executor executor, std::shared_ptr<ModelSyncControl> control);
    ~ModelInfoSync();
    ModelInfoSync(const ModelInfoSync&) = delete;
    ModelInfoSync& operator=(const ModelInfoSync&) = delete;

    // Logs "keep_syncing_model_info start"; true when this call started the task, false (and the
    // context is dropped) when it had been started before.
    bool keep_syncing(chat::AgentContext context);
    // Ends the task; idempotent.
    void stop();
    // Blocks the calling thread (never a runtime worker) until the task runs no sync, or the time
    // is up; whether it runs none. For tests.
    bool wait_idle(std::chrono::milliseconds within) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The set every sync task and its running sync belong to; BP_Shutdown cancels and awaits it.
base::TaskSet& model_sync_tasks();

}  // namespace corvo::model
