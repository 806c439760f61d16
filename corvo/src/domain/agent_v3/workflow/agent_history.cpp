/*
 * Gives an agent a history store of its own: the services passed in keep what the factory shares,
 * while the configuration lookup and the model side are replaced with the agent's.
 */
#include "domain/agent_v3/workflow/agent_history.hpp"

#include "domain/agent_v3/llm_provider/history_model_provider.hpp"

namespace corvo::agent_v3::workflow {

// A missing registry and an unknown name both give nullopt, so a caller can't tell them apart.
std::optional<HistoryAgentRecord> RegistryHistoryConfigs::find(std::string_view agent_name) const {
    if (!registry_) return std::nullopt;
    auto config = registry_->get(std::string(agent_name));
    if (!config) return std::nullopt;
    return HistoryAgentRecord{config->name(), config->agent_type()};
}

std::shared_ptr<HistoryStore> make_agent_history_store(HistoryStoreServices shared,
                                                       std::shared_ptr<const ConfigRegistry> registry,
                                                       const V2RunTaskConfig& run_config,
                                                       std::shared_ptr<framework::llm::LLM> client) {
    shared.agent_configs = std::make_shared<RegistryHistoryConfigs>(std::move(registry));
    // The model info is copied into a shared object, so it outlives `run_config`.
    shared.llm_provider = std::make_shared<llm_provider::AgentHistoryModel>(
        std::make_shared<const model::CustomModel>(run_config.gen_task_context.model_info), run_config.agent_type,
        std::move(client));
    // An adapter already in `shared` is kept.
    if (!shared.history_adapter) shared.history_adapter = std::make_shared<DefaultHistoryAdapter>();
    return std::make_shared<HistoryStore>(std::move(shared));
}

}  // namespace corvo::agent_v3::workflow
