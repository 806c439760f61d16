#pragma once
// The long memory's one implementation: its work runs as tasks of the service's own set, may
// outlive the turn that started it and ends when the service goes (the library unloads).

#include "domain/context_enricher/enricher_services.hpp"
#include "domain/plan/memory/agent_long_memory.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/client.hpp"

#include "corvo/base/task_set.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::plan::memory {

// The agent server's client for a request's context.
using WorkflowClientFactory = std::function<http::HTTPClient(const chat::AgentContext&)>;

class AgentLongMemoryServiceImpl final : public AgentLongMemoryService {
public:
    // Without a factory the model gateway's client of the context is used.
    explicit AgentLongMemoryServiceImpl(WorkflowClientFactory client = {});

    void fetch_message_overview(std::string message_id, const PlanContext& plan_context,
                                std::vector<std::string> history_ids) override;
    void fetch_topics_memory(std::string session_id, const PlanContext& plan_context,
                             std::vector<std::string> history_ids, bool force_update,
                             std::string user_input_id) override;

    // For tests: blocks until no memory task is running or the time is up; true when idle.
    bool wait_idle(std::chrono::milliseconds within) const { return tasks_.wait_idle(within); }

private:
    http::HTTPClient client_for(const chat::AgentContext& context) const;

    WorkflowClientFactory client_;
    base::TaskSet tasks_{"[AgentLongMemoryService]"};
};

// The memory project of a request's workspace, as the context enricher reads the memory files back.
class PlanMemoryProjects final : public context_enricher::MemoryProjects {
public:
    std::optional<std::string> get_project_id_by_workspace_folder(const chat::AgentContext& context) override;
};

}  // namespace corvo::plan::memory
