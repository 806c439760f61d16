#pragma once
// The supervisor's agent-call services over a task's agent tree: the sub-agents it may start
// (found by their id, their tool name or their framework name), custom agents by unique name, the
// sub-agent runs it creates, rebinds after a restart and continues with the user's answer, the
// checkpoint request to its running task, and the answer and reminder texts of its prompts.

#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/model/model_manager.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/type_registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::service {

// One sub-agent the supervisor may start.
struct SubAgentEntry {
    std::vector<std::string> keys;          // the names it answers to
    supervisor::SubAgentInstance instance;  // its agent type text and display name
    AgentType type = AgentType::custom_v3;
    std::shared_ptr<framework::agent::Agent> agent;
    // Its configuration as the factory built it, and the configuration it runs with when the
    // supervisor's own is not in the run's registry.
    workflow::SharedAgentBuilderConfig config;
    V2RunTaskConfig run_config;
};

// What the services take from the process: the custom-agent store and the model manager (the
// sub-agents' run configurations, the plan-mode reminder).
struct AgentCallProcess {
    std::shared_ptr<agent::AgentService> agents;
    std::shared_ptr<model::SharedModelManager> model_manager;
};

// The supervisor the services act for.
struct SupervisorSide {
    supervisor::RunMode run_mode;
    supervisor::AgentCallMetrics metrics;
    std::shared_ptr<framework::prompt::PromptProvider> prompt_provider;
    // The supervisor's registry: its chat context, once the task has set it. Not owned: the
    // registry holds these services.
    std::weak_ptr<framework::TypeRegistry> registry;
    model::CustomModel model;
    chat::AgentContext agent_context;
    std::weak_ptr<WorkflowAgent> agent;
};

class AgentCallServicesImpl final : public supervisor::AgentCallServices {
public:
    AgentCallServicesImpl(SupervisorSide supervisor, std::vector<SubAgentEntry> sub_agents, AgentCallProcess process);

    supervisor::RunMode run_mode() const override { return supervisor_.run_mode; }
    supervisor::AgentCallMetrics metrics() const override { return supervisor_.metrics; }

    // The supervisor's sub-agents first, then the built-in catalogue (by id, or by the name a
    // parent declares a built-in type by).
    std::optional<supervisor::SubAgentInstance> find_instance(std::string_view key) const override;
    boost::asio::awaitable<std::expected<std::string, std::string>> custom_agent_key(std::string unique_name) override;

    boost::asio::awaitable<framework::agent::Launch> create_agent_run(framework::graph::SharedRunContext context,
                                                                      supervisor::SubAgentStart start) override;
    boost::asio::awaitable<framework::agent::Launch> resume_agent_run(framework::graph::SharedRunContext context,
                                                                      framework::agent::AgentCallInfo record) override;
    boost::asio::awaitable<framework::agent::Launch> continue_sub_agent(framework::graph::SharedRunContext context,
                                                                        std::string key, std::string task_id,
                                                                        framework::core::UserAction user_action) override;
    void request_checkpoint_save(framework::graph::SharedRunContext context) override;

    boost::asio::awaitable<std::expected<std::string, framework::core::AgentError>> render_agent_answer(
        std::string agent_type, boost::json::object variables) override;
    boost::asio::awaitable<std::string> plan_mode_reminder() override;

    const std::vector<SubAgentEntry>& sub_agents() const { return sub_agents_; }

private:
    const SubAgentEntry* entry(std::string_view key) const;
    // The sub-agent's configuration derived from the supervisor's in the run's registry, else `fallback`.
    boost::asio::awaitable<V2RunTaskConfig> sub_agent_config(framework::graph::SharedRunContext context,
                                                             workflow::SharedAgentBuilderConfig config,
                                                             V2RunTaskConfig fallback) const;

    SupervisorSide supervisor_;
    std::vector<SubAgentEntry> sub_agents_;
    AgentCallProcess process_;
};

// The services of `created` (its framework agent `agent`, whose children are `children` in the
// order of its sub-agents), put into the agent's registry where its nodes look for them.
std::shared_ptr<AgentCallServicesImpl> attach_agent_call_services(const workflow::CreatedAgent& created,
                                                                  const SharedWorkflowAgent& agent,
                                                                  const std::vector<SharedWorkflowAgent>& children,
                                                                  const AgentCallProcess& process);

}  // namespace corvo::agent_v3::service
