#include "domain/chat/chat_service_tasks.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <mutex>
#include <system_error>

namespace corvo::chat {

void SessionAgentProcessMap::set(const std::string& session_id, SessionAgentProcess entry) {
    std::unique_lock lock(mutex_);
    entries_[session_id] = entry;
}

std::optional<SessionAgentProcess> SessionAgentProcessMap::lookup(const std::string& session_id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

SessionAgentProcessMap& session_agent_process_map() {
    static SessionAgentProcessMap map;
    return map;
}

boost::asio::awaitable<void> db_optimization_timing_task(DbOptimizationStep step, AgentContext context,
                                                         std::string trace_id) {
    auto ran = step(context);
    const bool enabled = co_await std::move(ran);
    const std::string key = telemetry::timing_events_key(trace_id, telemetry::TimingKind::chat);
    // A record already sent and removed, or never started, is left alone.
    telemetry::update_timing_record(key, [enabled](telemetry::TimingRecord& record) { record.enable_db_opt = enabled; });
}

boost::asio::awaitable<void> record_model_selection_task(model::SharedModelManager& manager, std::string model_name,
                                                         std::uint8_t max_mode, agent_v3::AgentType agent_type) {
    auto guard = co_await manager.write();
    guard->current_config_name = std::move(model_name);
    guard->mode_type = static_cast<model::ModelSmartSelectionMode>(max_mode);
    guard->agent_type = agent_type;
}

boost::asio::awaitable<void> ckg_retrieve_task(std::shared_ptr<ckg::CKGService> ckg, AgentContext context,
                                               std::optional<std::string> project_id, base::SharedValue<std::string> user_query,
                                               TurnTaskCompleter done) {
    CORVO_LOG_INFO("start ckg retrieve");
    ckg::SnippetRetrievalParams params;
    if (project_id && !project_id->empty()) params.workspace_folders.push_back(std::move(*project_id));
    params.query = std::move(user_query);
    auto retrieved = co_await ckg->retrieve_relevant_snippets(std::move(context), std::move(params));
    if (!retrieved) {
        done.finish(std::unexpected(std::move(retrieved.error())));
        co_return;
    }
    boost::json::array items;
    std::size_t references = 0;
    if (*retrieved) {
        for (auto& item : (*retrieved)->code_context) items.push_back(std::move(item));
        references = (*retrieved)->references.size();
    }
    // The turn reads the items; the text only names what came.
    std::string shown = *retrieved ? std::to_string(items.size()) + " variables, " + std::to_string(references) +
                                         " references"
                                   : std::string("None");
    done.finish(std::move(shown), boost::json::value(std::move(items)));
}

boost::asio::awaitable<void> remove_snapshot_repo_task(std::filesystem::path repository) {
    auto remove = [repository]() -> std::error_code {
        std::error_code ec;
        std::filesystem::remove_all(repository, ec);
        return ec;
    };
    auto done = co_await base::run_blocking(std::move(remove));
    const std::error_code ec = done ? *done : std::make_error_code(std::errc::operation_canceled);
    if (!ec)
        CORVO_LOG_INFO("[SnapshotService] clean_up_old_snapshot_repo deleted: {}", repository.string());
    else
        CORVO_LOG_ERROR("[SnapshotService] clean_up_old_snapshot_repo delete failed: {}, {}", repository.string(),
                        ec.message());
}

}  // namespace corvo::chat
