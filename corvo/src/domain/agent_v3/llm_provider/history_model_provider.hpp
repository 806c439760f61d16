#pragma once
// The agent's model side as its history store sees it: the model the agent runs on (which the
// compaction and its summary-model choice start from), the agent type, and the model client that
// serves the agent's calls.

#include "domain/agent_v3/history_provider/store.hpp"
#include "framework/llm/llm.hpp"

#include <memory>

namespace corvo::agent_v3::llm_provider {

class AgentHistoryModel final : public HistoryLlmProvider {
public:
    AgentHistoryModel(std::shared_ptr<const model::CustomModel> model, AgentType agent_type,
                      std::shared_ptr<framework::llm::LLM> client);

    std::shared_ptr<const model::CustomModel> model_description() const override { return model_; }
    std::shared_ptr<const model::CustomModel> run_config() const override { return model_; }
    AgentType agent_type() const override { return agent_type_; }
    // The same model and client for another agent: its type when the record names one.
    std::shared_ptr<HistoryLlmProvider> for_agent(const HistoryAgentRecord& agent) const override;

    const std::shared_ptr<framework::llm::LLM>& client() const { return client_; }

private:
    std::shared_ptr<const model::CustomModel> model_;
    AgentType agent_type_;
    std::shared_ptr<framework::llm::LLM> client_;
};

}  // namespace corvo::agent_v3::llm_provider
