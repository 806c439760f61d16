#pragma once
// The dispatch of a prepared chat turn: one owned background task per turn sends the initial
// notification, runs one of the four strategies (local or cloud, chat or task) raced against the
// turn's stop signal, frees the session's run slot and closes the turn through its entity.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/chat/chat_run_state.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "infrastructure/protocol/reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::base {
class TaskSet;
}

namespace corvo::task {
class TaskServiceV2;
class CloudTaskService;
}  // namespace corvo::task

namespace corvo::chat {

class GeneralChatService;

// Turns a chat service error into the status the IDE is shown (the handler layer's conversion).
using ChatErrorToStatus = std::function<protocol::ErrorResponse(ChatServiceError)>;

struct ChatStrategies {
    std::shared_ptr<GeneralChatService> general_chat;
    std::shared_ptr<task::TaskServiceV2> local_task;
    std::shared_ptr<task::CloudTaskService> cloud_task;
    ChatErrorToStatus to_status;
};

inline constexpr const char* user_cancel_reason = "user cancelled or disconnected";

// Starts the turn's task in `tasks` and returns at once. The task runs the strategy of
// `message_type` (local or cloud as the entity says) for the entity and, for a task message, the
// task `task_id`. `claim` is the session's run slot: the task frees whatever message that run holds
// when it ends. With `beside` (the strand of the chat call that reads the turn's stream) the task
// runs on that strand, so each event reaches the reader without waking another thread; else on a
// strand of its own.
void dispatch(base::TaskSet& tasks, ChatStrategies strategies, SharedChatContextEntity entity,
              ChatMessageType message_type, std::optional<std::string> task_id, RunClaim claim,
              std::optional<boost::asio::any_io_executor> beside = std::nullopt);

// The body of the turn's task.
boost::asio::awaitable<void> chat_dispatch_thread(ChatStrategies strategies, SharedChatContextEntity entity,
                                                  ChatMessageType message_type, std::optional<std::string> task_id,
                                                  RunClaim claim);

// The turn's work: the strategy chosen by message type and the entity's local flag.
boost::asio::awaitable<std::expected<void, ChatServiceError>> run_chat_strategy(ChatStrategies strategies,
                                                                               SharedChatContextEntity entity,
                                                                               ChatMessageType message_type,
                                                                               std::optional<std::string> task_id);

}  // namespace corvo::chat
