#pragma once
// The small background jobs of the chat service and the per-session record of the agent process a
// chat chose. None of the jobs is awaited by the request that starts it.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/chat/turn_task.hpp"
#include "domain/model/model_manager.hpp"

#include "corvo/base/shared_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvo::ckg {
class CKGService;
}

namespace corvo::chat {

// Per chat session: the stored v3 flag of the session as the last chat start read it, and that
// chat's choice of the local task strategy; either may be unset.
struct SessionAgentProcess {
    std::optional<bool> agent_process_support;
    std::optional<bool> is_local_task_strategy;
    bool operator==(const SessionAgentProcess&) const = default;
};

class SessionAgentProcessMap {
public:
    void set(const std::string& session_id, SessionAgentProcess entry);
    std::optional<SessionAgentProcess> lookup(const std::string& session_id) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, SessionAgentProcess, std::less<>> entries_;
};

// The process-wide map, made on first use.
SessionAgentProcessMap& session_agent_process_map();

// The agent database's optimisation step: true when it ran.
using DbOptimizationStep = std::function<boost::asio::awaitable<bool>(const AgentContext&)>;

// Runs the step, then notes its answer as `enable_db_opt` of the chat's timing record of
// `trace_id` when that record still exists.
boost::asio::awaitable<void> db_optimization_timing_task(DbOptimizationStep step, AgentContext context,
                                                         std::string trace_id);

// Makes the model manager name the chat's model, its max-mode code and its agent type, all three
// under one write lock.
boost::asio::awaitable<void> record_model_selection_task(model::SharedModelManager& manager, std::string model_name,
                                                         std::uint8_t max_mode, agent_v3::AgentType agent_type);

// Asks the code knowledge graph for the snippets relevant to the user's text in the project
// (`retrieve_relevant_snippets`); the retrieved variables, or the failure, go to `done`.
boost::asio::awaitable<void> ckg_retrieve_task(std::shared_ptr<ckg::CKGService> ckg, AgentContext context,
                                               std::optional<std::string> project_id, base::SharedValue<std::string> user_query,
                                               TurnTaskCompleter done);

// Removes one snapshot repository folder with everything under it, on the blocking pool.
boost::asio::awaitable<void> remove_snapshot_repo_task(std::filesystem::path repository);

}  // namespace corvo::chat
