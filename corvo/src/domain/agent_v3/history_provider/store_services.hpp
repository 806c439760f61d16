#pragma once
// What a history store is made from: the services it calls, the agent lookups and the model-side
// hooks. Apart from the store, so that whoever only holds these needs none of the history service's
// headers.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "framework/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::history_v2 {
class HistoryV2Service;
}
namespace corvo::chat_message {
class ChatMessageService;
}
namespace corvo::todo_list {
class TodoListService;
}
namespace corvo::context_enricher {
class CoreMemoryService;
}  // namespace corvo::context_enricher
namespace corvo::rules {
class EnvironmentContextService;
}

namespace corvo::agent_v3 {

class HistoryAdapter;

// The agent configuration the store specialises a provider for.
struct HistoryAgentRecord {
    std::string name;
    std::optional<AgentType> agent_type;
};

// The agent configurations, by agent name (the factory's registry).
class HistoryAgentConfigs {
public:
    virtual ~HistoryAgentConfigs() = default;
    virtual std::optional<HistoryAgentRecord> find(std::string_view agent_name) const = 0;
};

// The agent's model provider, as the store uses it.
class HistoryLlmProvider {
public:
    virtual ~HistoryLlmProvider() = default;
    virtual std::shared_ptr<const model::CustomModel> model_description() const = 0;
    virtual std::shared_ptr<const model::CustomModel> run_config() const = 0;
    virtual AgentType agent_type() const = 0;
    virtual std::shared_ptr<HistoryLlmProvider> for_agent(const HistoryAgentRecord& agent) const = 0;
};

// The model configuration for summaries of a model in a scene; nothing when none is configured.
using SummaryModelLookup = std::function<boost::asio::awaitable<std::optional<model::CustomModel>>(
    chat::AgentContext context, model::CustomModel model, model::AgentScene scene)>;
// The prompt template of a name for the run's model, from the model catalogue; nothing when it has none.
using PromptTemplateLookup = std::function<boost::asio::awaitable<std::optional<std::string>>(
    chat::AgentContext context, model::CustomModel run_config, std::string name)>;
// The row cap of a chat message listing (nothing: no cap).
using MessageQueryLimit = std::function<boost::asio::awaitable<std::optional<std::uint32_t>>(chat::AgentContext context)>;
// The stored form of a framework error.
using TaskErrorOf = std::function<task::TaskExecError(framework::core::AgentError error)>;

// A new DefaultHistoryAdapter with the default compatible adaptation.
std::shared_ptr<const HistoryAdapter> default_history_adapter();

struct HistoryStoreServices {
    std::shared_ptr<history_v2::HistoryV2Service> history_service;
    std::shared_ptr<chat_message::ChatMessageService> chat_message_service;
    std::shared_ptr<HistoryLlmProvider> llm_provider;
    std::shared_ptr<const HistoryAgentConfigs> agent_configs;
    std::shared_ptr<rules::EnvironmentContextService> environment_context_service;
    std::shared_ptr<context_enricher::CoreMemoryService> core_memory_service;
    // Told the history record of each saved TodoWrite call (none: the lists name no record).
    std::shared_ptr<todo_list::TodoListService> todo_list_service;
    std::shared_ptr<const HistoryAdapter> history_adapter = default_history_adapter();
    MessageQueryLimit message_query_limit;  // none: no cap
    SummaryModelLookup summary_model;       // none: the built-in summary configuration
    PromptTemplateLookup prompt_template;   // none: the built-in snippets
    TaskErrorOf task_error_of;              // none: a system error with the error's text
};

}  // namespace corvo::agent_v3
