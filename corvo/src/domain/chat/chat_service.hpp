#pragma once
// The chat service: the operations other areas need of it so far.

#include "domain/chat/chat_service_error.hpp"
#include "domain/chat_session/chat_session_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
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
