#pragma once
// Chat turns as the rest of the library creates, reads and updates them: a thin layer over the
// turn repository whose every failure is the repository failure's display text.

#include "domain/chat_turn/chat_turn_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent {
struct Agent;
}

namespace corvo::chat_turn {

template <class T>
using TurnServiceResult = boost::asio::awaitable<std::expected<T, std::string>>;

class ChatTurnService {
public:
    virtual ~ChatTurnService() = default;
    // Builds the turn (a fresh turn id; in progress when no status is given; the agent's id, name
    // and avatar id, empty without an agent) and stores it.
    virtual TurnServiceResult<ChatTurnEntity> create_chat_turn(
        std::string session_id, std::string reply_to_message_id, std::string response_message_id,
        std::optional<ChatTurnStatus> status, std::optional<protocol::ErrorResponse> error,
        agent_v3::AgentType agent_type, ChatTurnAdditionalContext additional_context, ChatTurnContext context,
        const agent::Agent* agent, std::optional<bool> is_worktree) = 0;
    virtual TurnServiceResult<std::optional<ChatTurnEntity>> get_by_turn_id(std::string turn_id) = 0;
    virtual TurnServiceResult<std::vector<ChatTurnEntity>> get_many_by_reply_to_message_id(
        std::string reply_to_message_id) = 0;
    virtual TurnServiceResult<std::optional<ChatTurnEntity>> get_by_response_message_id(
        std::string response_message_id) = 0;
    virtual TurnServiceResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids(
        std::vector<std::string> response_message_ids) = 0;
    virtual TurnServiceResult<void> update_turn_status(std::string turn_id, ChatTurnStatus status,
                                                       std::optional<protocol::ErrorResponse> error) = 0;
    virtual TurnServiceResult<void> update_turn_context(std::string turn_id, const ChatTurnContext& context) = 0;
    virtual TurnServiceResult<void> update_turn_additional_context(std::string turn_id,
                                                                   ChatTurnAdditionalContext context) = 0;
    virtual TurnServiceResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id(std::string session_id) = 0;
    virtual TurnServiceResult<std::optional<ChatTurnEntity>> get_latest_by_session_id(std::string session_id) = 0;
    virtual TurnServiceResult<std::vector<std::string>> get_all_user_message_ids_by_session_id(
        std::string session_id) = 0;
};

class ChatTurnServiceImpl final : public ChatTurnService {
public:
    explicit ChatTurnServiceImpl(std::shared_ptr<ChatTurnRepository> repository) : repository_(std::move(repository)) {}

    TurnServiceResult<ChatTurnEntity> create_chat_turn(std::string session_id, std::string reply_to_message_id,
                                                       std::string response_message_id,
                                                       std::optional<ChatTurnStatus> status,
                                                       std::optional<protocol::ErrorResponse> error,
                                                       agent_v3::AgentType agent_type,
                                                       ChatTurnAdditionalContext additional_context,
                                                       ChatTurnContext context, const agent::Agent* agent,
                                                       std::optional<bool> is_worktree) override;
    TurnServiceResult<std::optional<ChatTurnEntity>> get_by_turn_id(std::string turn_id) override;
    TurnServiceResult<std::vector<ChatTurnEntity>> get_many_by_reply_to_message_id(
        std::string reply_to_message_id) override;
    TurnServiceResult<std::optional<ChatTurnEntity>> get_by_response_message_id(
        std::string response_message_id) override;
    TurnServiceResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids(
        std::vector<std::string> response_message_ids) override;
    TurnServiceResult<void> update_turn_status(std::string turn_id, ChatTurnStatus status,
                                               std::optional<protocol::ErrorResponse> error) override;
    TurnServiceResult<void> update_turn_context(std::string turn_id, const ChatTurnContext& context) override;
    TurnServiceResult<void> update_turn_additional_context(std::string turn_id,
                                                           ChatTurnAdditionalContext context) override;
    TurnServiceResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id(std::string session_id) override;
    TurnServiceResult<std::optional<ChatTurnEntity>> get_latest_by_session_id(std::string session_id) override;
    TurnServiceResult<std::vector<std::string>> get_all_user_message_ids_by_session_id(std::string session_id) override;

private:
    std::shared_ptr<ChatTurnRepository> repository_;
};

}  // namespace corvo::chat_turn
