#pragma once
// The chat service: the operations other areas need of it so far.

#include "domain/chat/agent_context.hpp"
#include "domain/chat/chat_event_records.hpp"
#include "domain/chat/chat_request_records.hpp"
#include "domain/chat/chat_service_error.hpp"
#include "domain/chat/message_info_records.hpp"
#include "domain/chat_session/chat_session_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::chat {

template <class T>
using ChatResult = boost::asio::awaitable<std::expected<T, ChatServiceError>>;

class ChatService {
public:
    virtual ~ChatService() = default;
    // Moves the sessions of one project to another.
    virtual ChatResult<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;
    // Makes the sessions of one project belong to another as well.
    virtual ChatResult<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;

    // The chat stream: a new turn, or the resumption of an interrupted one; the receiver yields
    // the turn's events until "done" or an error item.
    virtual ChatResult<ChatStreamReceiver> chat(ChatServiceRequest request);
    virtual ChatResult<ChatStreamReceiver> resume_chat(ChatServiceRequest request);
    // After a stream's "done" or error item; `message_id` is empty when the request had none.
    virtual boost::asio::awaitable<void> chat_stopped_handle(std::shared_ptr<const AgentContext> context,
                                                             std::string session_id, std::string message_id);
    // Never fails; the final entry of a task that finished as it was stopped.
    virtual ChatResult<std::optional<MessageInfo>> stop_chat(std::shared_ptr<const AgentContext> context,
                                                             std::optional<std::string> session_id,
                                                             std::optional<std::string> user_message_id);
    virtual ChatResult<void> append_msg(AppendMsgInput input);
    virtual ChatResult<void> update_session_title(std::string session_id, std::string session_title);
};

class ChatServiceImpl final : public ChatService {
public:
    explicit ChatServiceImpl(std::shared_ptr<chat_session::ChatSessionService> sessions) : sessions_(std::move(sessions)) {}
    ChatResult<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    ChatResult<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;

private:
    std::shared_ptr<chat_session::ChatSessionService> sessions_;
};

}  // namespace corvo::chat
