/*
 * Hands out one agent's model, type and client, and derives the same for another agent.
 */
#include "domain/agent_v3/llm_provider/history_model_provider.hpp"

namespace corvo::agent_v3::llm_provider {

// A null model becomes a default-made CustomModel, so model_ is never null; client is kept as
// given.
AgentHistoryModel::AgentHistoryModel(std::shared_ptr<const model::CustomModel> model, AgentType agent_type,
                                     std::shared_ptr<framework::llm::LLM> client)
    : model_(model ? std::move(model) : std::make_shared<const model::CustomModel>()),
      agent_type_(agent_type),
      client_(std::move(client)) {}

// The new object shares model_ and client_.
std::shared_ptr<HistoryLlmProvider> AgentHistoryModel::for_agent(const HistoryAgentRecord& agent) const {
    return std::make_shared<AgentHistoryModel>(model_, agent.agent_type.value_or(agent_type_), client_);
}

}  // namespace corvo::agent_v3::llm_provider
