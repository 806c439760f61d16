#pragma once
// What starting a chat turn and resuming one share among the chat service's units.

#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_model_choice.hpp"
#include "domain/chat/chat_run_state.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/prompt/chat_builder.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

// The response message of a turn, and for a task message the task made for it.
struct TurnResponse {
    std::string message_id;
    ChatMessageType message_type = ChatMessageType::task;
    std::uint32_t message_index = 0;
    std::optional<std::string> task_id;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task;  // the task's input
};

// A turn as stored, what it keeps of its start, and whether the session's previous turn was
// cancelled by the user.
struct SavedTurn {
    chat_turn::ChatTurnEntity turn;
    chat_turn::ChatTurnContext context;
    bool previous_turn_user_canceled = false;
};

}  // namespace corvo::chat

namespace corvo::chat::turn_start {

// Agent types 23 to 29 always run on the cloud agent.
bool always_cloud(agent_v3::AgentType type);

std::vector<ContentPart> content_parts(const std::vector<StandardChatMessagePart>& parts);
std::string joined_text(const std::vector<StandardChatMessagePart>& parts, std::string_view separator);
// The same text, shared with the message's one text part when it has only one.
base::SharedValue<std::string> shared_joined_text(const std::vector<StandardChatMessagePart>& parts,
                                                  std::string_view separator);

void put_kv(const AgentContext& context, const std::string& key, std::string value);

// A copy whose key-value store is a store of its own.
AgentContext detached_copy(const AgentContext& context);

// The model a turn uses: kept for the DSL agent, taken from the request when decoupled, else chosen.
boost::asio::awaitable<std::expected<model::CustomModel, ChatServiceError>> settle_model(
    ChatModelSources sources, AgentContext context, ChatServiceRequest request,
    std::string user_message_id, bool decouple, bool keep_dsl_model);

prompt::ChatPromptArgs prompt_args(const ChatServiceRequest& request, const model::CustomModel& model,
                                   const std::string& user_message_id);

// The decouple switch: the request's value, else the dynamic configuration's (false when unreadable).
boost::asio::awaitable<bool> decouple_switch(AgentContext context);

// A next turn in the running stream: the session's run state now names its user message.
NextTurnStarted next_turn_hook(ChatRunStateMap& run_states);

}  // namespace corvo::chat::turn_start
