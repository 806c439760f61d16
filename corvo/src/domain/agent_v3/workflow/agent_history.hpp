#pragma once
// One history store per agent the factory builds: the agent configurations come from the factory's
// registry, the model side from the agent's model and client, the rest from the factory's services.

#include "domain/agent_v3/history_provider/store_services.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include <memory>

namespace corvo::agent_v3::workflow {

// The registry's configurations as the history store looks them up, by agent name.
class RegistryHistoryConfigs final : public HistoryAgentConfigs {
public:
    explicit RegistryHistoryConfigs(std::shared_ptr<const ConfigRegistry> registry) : registry_(std::move(registry)) {}
    std::optional<HistoryAgentRecord> find(std::string_view agent_name) const override;

private:
    std::shared_ptr<const ConfigRegistry> registry_;
};

// `shared` gives every service but the model side and the configurations, which are the agent's.
std::shared_ptr<HistoryStore> make_agent_history_store(HistoryStoreServices shared,
                                                       std::shared_ptr<const ConfigRegistry> registry,
                                                       const V2RunTaskConfig& run_config,
                                                       std::shared_ptr<framework::llm::LLM> client);

}  // namespace corvo::agent_v3::workflow
