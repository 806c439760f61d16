#pragma once
// What the default prompt stack reads outside the turn's inputs: the conversation history (the
// first-message check, the compacted token usage, saving the user message), the todo list switch,
// the variables hook, core memories, the model manager's per-model templates, the rules by name
// and the re-run of earlier Read and LS calls. Every member may be absent: the step that needs it
// then does nothing (as when the service answers nothing).

#include "domain/context_enricher/enricher_services.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::workflow {
class FactoryServices;
}

namespace corvo::agent_process_v3 {

using PromptVariables = std::map<std::string, std::string>;

class PromptHistory {
public:
    virtual ~PromptHistory() = default;
    virtual boost::asio::awaitable<std::expected<bool, std::string>> is_first_message(
        chat::AgentContext context, chat::SharedChatContextEntity chat_context, std::vector<std::string> message_ids) = 0;
    virtual boost::asio::awaitable<std::expected<std::uint32_t, std::string>> compress_token_usage(
        chat::AgentContext context, chat::SharedChatContextEntity chat_context, std::vector<std::string> message_ids) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> save_user_input(
        chat::AgentContext context, chat::SharedChatContextEntity chat_context, history_v2::SaveMessagesArgs args) = 0;
};

// Over the history service.
std::shared_ptr<PromptHistory> prompt_history_over(std::shared_ptr<history_v2::HistoryV2Service> service);

// Adds variables of its own to a turn's prompt.
class RenderVariablesHook {
public:
    virtual ~RenderVariablesHook() = default;
    virtual boost::asio::awaitable<void> add_variables(chat::AgentContext context, chat::SharedCustomModel model,
                                                       PromptVariables* variables) = 0;
    // Variables from the chat context; asked by the vond builder's formatter after the first.
    virtual boost::asio::awaitable<void> add_chat_variables(chat::SharedChatContextEntity chat_context,
                                                            PromptVariables* variables);
};

struct RuleText {
    std::optional<std::string> description;
    std::string content;
};
using RuleLookup = std::function<std::optional<RuleText>(const std::string& name)>;

// A Read or LS call made earlier in the session.
struct RecordedToolCall {
    enum class Kind { read, ls };
    Kind kind = Kind::read;
    std::string path;
    boost::json::value arguments;
};

// What re-running a recorded call gave: the text for the model (the tool error's text on failure)
// and, for a Read, the rules attached to the file.
struct ReplayedCall {
    std::string text;
    std::vector<std::string> attached_rules;
};

class ToolCallReplay {
public:
    virtual ~ToolCallReplay() = default;
    // The session's recorded calls, in order.
    virtual boost::asio::awaitable<std::vector<RecordedToolCall>> recorded_calls(
        chat::SharedChatContextEntity chat_context) = 0;
    virtual boost::asio::awaitable<ReplayedCall> replay(RecordedToolCall call, std::optional<std::string> workspace,
                                                        chat::SharedChatContextEntity chat_context,
                                                        chat::SharedCustomModel model) = 0;
    // Records the rules attached to the turn's message; the outcome is the service's to log.
    virtual boost::asio::awaitable<void> record_attached_rules(std::string message_id, std::string session_id,
                                                               std::string agent_run_id, bool is_sub_agent,
                                                               std::vector<std::string> rules) = 0;
};

struct FormatterServices {
    std::shared_ptr<PromptHistory> history;
    std::shared_ptr<todo_list::TodoListService> todo_list;
    std::shared_ptr<RenderVariablesHook> variables_hook;
    std::shared_ptr<context_enricher::CoreMemoryService> core_memory;
    std::shared_ptr<model::SharedModelManager> model_manager;
    RuleLookup rules;
    std::shared_ptr<ToolCallReplay> replay;
};

// From the factory: its model manager, its history service, and the rest by type from its
// services (std::shared_ptr<todo_list::TodoListService>, std::shared_ptr<RenderVariablesHook>,
// std::shared_ptr<context_enricher::CoreMemoryService>, RuleLookup, std::shared_ptr<ToolCallReplay>;
// a history service registered there wins over the factory's).
FormatterServices formatter_services_from(const agent_v3::workflow::FactoryServices& services);

// Todo lists for a user and model: off without asking when the model turns them off; else the
// service's answer; no service is off.
boost::asio::awaitable<bool> todo_list_enabled(std::shared_ptr<todo_list::TodoListService> service,
                                               chat::AgentContext context, chat::SharedCustomModel model);

}  // namespace corvo::agent_process_v3
