#pragma once
// The agent tree of one v3 task run: the default agent factory builds the configured agents, and
// each becomes a framework agent over its compiled graph, its sub-agents as its children.

#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/transient_checkpoint.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "framework/agent/react_agent.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <vector>

namespace corvo::agent_v3::service {

// The root agent of a task's tree, as the task service runs it.
using WorkflowAgent = framework::agent::ReactAgentBase;
using SharedWorkflowAgent = std::shared_ptr<WorkflowAgent>;
using AgentKey = workflow::AgentKind;
// Called for every framework agent made from a created agent, after its children (in the order of
// its sub-agents) were made.
using AgentAttach = std::function<void(const workflow::CreatedAgent&, const SharedWorkflowAgent&,
                                       const std::vector<SharedWorkflowAgent>&)>;

class AgentV3Factory {
public:
    virtual ~AgentV3Factory() = default;
    // The root agent for `key`, built at depth 0; `transient` is given when a stored run is
    // retried or a fallback model takes over.
    virtual boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> create_workflow_agents(
        AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
        std::shared_ptr<const TransientCheckpoint> transient) = 0;
};

// What one build needs besides the agent key: the services of the default agent factory, the
// store its agents checkpoint into, and how a task's chat context becomes the factory's view of it.
struct WorkflowFactoryParts {
    workflow::FactoryServices services;
    workflow::FactorySettings settings;
    workflow::GraphBuilder graphs = workflow::build_agent_graph;
    std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints;
    std::shared_ptr<framework::core::TaskRegistry> tasks;  // null: the process-wide registry
    std::function<std::shared_ptr<const workflow::TaskEnvironment>(chat::SharedChatContextEntity)> environment;
    // The store one build's agents checkpoint through, given the task's transient part (the hybrid
    // provider); absent: `checkpoints` itself.
    std::function<std::shared_ptr<framework::agent::checkpoint::CheckpointStore>(
        std::shared_ptr<framework::agent::checkpoint::CheckpointStore>, std::shared_ptr<const TransientCheckpoint>)>
        wrap_checkpoints;
    // Creators that replace the built-in ones (the agent roles register theirs here).
    std::function<void(workflow::DefaultAgentFactory&)> register_creators;
    // What every made agent gets besides its parts (the supervisors' agent-call services).
    AgentAttach attach_agent;
};

class AgentV3FactoryImpl final : public AgentV3Factory {
public:
    explicit AgentV3FactoryImpl(WorkflowFactoryParts parts) : parts_(std::move(parts)) {}
    boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> create_workflow_agents(
        AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
        std::shared_ptr<const TransientCheckpoint> transient) override;

private:
    WorkflowFactoryParts parts_;
};

// The framework agent of a created agent (its sub-agents made the same way, as its children);
// `runs` is the agent-run store its runs create sub-agent runs in and look runs up through.
SharedWorkflowAgent make_workflow_agent(const workflow::CreatedAgent& created,
                                        std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints,
                                        std::shared_ptr<framework::core::TaskRegistry> tasks,
                                        std::shared_ptr<framework::agent::AgentRunStore> runs,
                                        const AgentAttach& attach = {});
// The framework's agent-run store over the agent-run repository.
std::shared_ptr<framework::agent::AgentRunStore> repository_run_store(std::shared_ptr<agent_run::AgentRunRepository> runs);

}  // namespace corvo::agent_v3::service
