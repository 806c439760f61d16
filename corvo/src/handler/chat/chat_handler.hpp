#pragma once
// The handler of service "chat": "chat" and "resume_chat" stream a turn's events to the IDE; the
// other twenty methods (sessions, messages, worktrees, queue jump, export, fork) answer once. Other
// names answer "unknown method" (1010003).

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/chat_message/chat_message.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/records/chat_session/chat_session_error.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"
#include "handler/service_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::handler {

// Starts the background model-information sync; true when this call started it.
using KeepSyncingModelInfo = std::function<bool(chat::AgentContext)>;

class ChatHandlerImpl final : public ChatHandler {
public:
    // By default the model information sync of the request's service module.
    explicit ChatHandlerImpl(KeepSyncingModelInfo keep_syncing = {});
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;

private:
    KeepSyncingModelInfo keep_syncing_;
};

enum class ChatCall { chat, resume };

// One "chat" or "resume_chat": validation, model completion, the service call, then one stream
// message per event until "done" or an error item, each followed by `chat_stopped_handle`. An empty
// `keep_syncing` is the module's model information sync.
boost::asio::awaitable<void> handle_chat_call(ChatCall call, Request request, BaseHandler& base,
                                              std::shared_ptr<const chat::AgentContext> context,
                                              KeepSyncingModelInfo keep_syncing);

// The model of a chat: the request's own, else the default named by `model_name`; refactoring
// agents run under their own name.
model::CustomModel complete_chat_model(const chat::ChatArgs& args);

// The session's agent process support; v3 (with a warning) when the session cannot be read.
boost::asio::awaitable<chat::AgentProcessSupport> get_agent_process_support(const BaseHandler& base,
                                                                           std::string session_id);
// The same from a read of the session.
chat::AgentProcessSupport agent_process_support_of(
    const std::expected<chat::ChatSession, chat_session::ChatSessionError>& session);

// A session as the IDE lists it: its title, else the text of its first user message; whether that
// message holds images only.
chat::SessionData session_data_of(const chat::ChatSession& session,
                                  const std::optional<chat_message::ChatMessage>& first_user_message,
                                  std::optional<bj::value> first_turn_parsed_query,
                                  std::optional<chat::SessionStatus> status,
                                  std::optional<chat::WorktreeData> worktree);

// The status of a chat service error, as the IDE receives it.
ErrorResponse chat_error_status(chat::ChatServiceError error);
// The same status without the "[chat error]" line: the conversion the chat service is given. Its
// failed turns are logged where the turn finishes; its other errors come back to a handler that logs them.
ErrorResponse chat_error_status_unlogged(chat::ChatServiceError error);

}  // namespace corvo::handler
