/*
 * Declares the abstract turn service and its one implementation, which holds a shared repository
 * and no other state. Callers work through the interface and await each call, since an operation
 * does nothing until its awaitable is awaited. A result keeps failure apart from absence: the
 * outer `expected` carries the error text, while an empty optional inside it is still a success.
 */
#pragma once
// The chat turns as the rest of the library sees them: each operation forwards to the turn
// repository inside a span of its own name, and a repository failure becomes its display text.
// Only `create_chat_turn` builds the record it stores.

#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/records/chat_turn/chat_turn_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_turn {

// Awaiting a `ChatTurnResult<std::optional<ChatTurnEntity>>` has three outcomes to tell apart: an
// error text, a success without a turn, and a success with one. Test the `expected` before looking
// into the optional.
template <class T>
using ChatTurnResult = boost::asio::awaitable<std::expected<T, std::string>>;

// Arguments are taken by value on purpose: the body starts only when awaited, so a reference to a
// caller's temporary could be dangling by then.
class ChatTurnService {
public:
    // Lets the implementation be destroyed through a pointer to this interface, which releases its
    // share of the repository.
    virtual ~ChatTurnService() = default;

    // A new turn with a fresh id, in progress unless `status` says otherwise; without an agent its
    // id and name are empty and it has no avatar.
    virtual ChatTurnResult<ChatTurnEntity> create_chat_turn(std::string session_id, std::string reply_to_message_id,
                                                            std::string response_message_id,
                                                            std::optional<ChatTurnStatus> status,
                                                            std::optional<protocol::ErrorResponse> error,
                                                            agent_v3::AgentType agent_type,
                                                            ChatTurnAdditionalContext additional_context,
                                                            ChatTurnContext context,
                                                            std::optional<agent::Agent> agent,
                                                            std::optional<bool> is_worktree) = 0;
    virtual ChatTurnResult<std::optional<ChatTurnEntity>> get_by_turn_id(std::string turn_id) = 0;
    // Gives a list because several turns can reply to the same message; an empty list is a
    // success, not an error.
    virtual ChatTurnResult<std::vector<ChatTurnEntity>> get_many_by_reply_to_message_id(
        std::string reply_to_message_id) = 0;
    virtual ChatTurnResult<std::optional<ChatTurnEntity>> get_by_response_message_id(
        std::string response_message_id) = 0;
    // One entry per given id, in their order.
    virtual ChatTurnResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids(
        std::vector<std::string> response_message_ids) = 0;
    // Setting `in_progress` or `queuing` also marks the turn as one of this process, before the
    // row is written. `error` is handed on as given, so an empty one reaches the repository too.
    virtual ChatTurnResult<void> update_turn_status(std::string turn_id, ChatTurnStatus status,
                                                    std::optional<protocol::ErrorResponse> error) = 0;
    virtual ChatTurnResult<void> update_turn_context(std::string turn_id, ChatTurnContext context) = 0;
    virtual ChatTurnResult<void> update_turn_additional_context(std::string turn_id,
                                                                ChatTurnAdditionalContext additional_context) = 0;
    // The service does no sorting of its own: which turn counts as first, or as latest in the next
    // method, is settled by the repository.
    virtual ChatTurnResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id(std::string session_id) = 0;
    virtual ChatTurnResult<std::optional<ChatTurnEntity>> get_latest_by_session_id(std::string session_id) = 0;
    virtual ChatTurnResult<std::vector<std::string>> get_all_user_message_ids_by_session_id(std::string session_id) = 0;
};

// Adds no locking or caching, so two calls for the same turn are ordered only by the repository
// behind it.
class ChatTurnServiceImpl final : public ChatTurnService {
public:
    // `repository` must not be null: every operation dereferences it without a check.
    explicit ChatTurnServiceImpl(std::shared_ptr<ChatTurnRepository> repository) : repository_(std::move(repository)) {}

    ChatTurnResult<ChatTurnEntity> create_chat_turn(std::string session_id, std::string reply_to_message_id,
                                                    std::string response_message_id,
                                                    std::optional<ChatTurnStatus> status,
                                                    std::optional<protocol::ErrorResponse> error,
                                                    agent_v3::AgentType agent_type,
                                                    ChatTurnAdditionalContext additional_context,
                                                    ChatTurnContext context, std::optional<agent::Agent> agent,
                                                    std::optional<bool> is_worktree) override;
    ChatTurnResult<std::optional<ChatTurnEntity>> get_by_turn_id(std::string turn_id) override;
    ChatTurnResult<std::vector<ChatTurnEntity>> get_many_by_reply_to_message_id(
        std::string reply_to_message_id) override;
    ChatTurnResult<std::optional<ChatTurnEntity>> get_by_response_message_id(std::string response_message_id) override;
    ChatTurnResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids(
        std::vector<std::string> response_message_ids) override;
    ChatTurnResult<void> update_turn_status(std::string turn_id, ChatTurnStatus status,
                                            std::optional<protocol::ErrorResponse> error) override;
    ChatTurnResult<void> update_turn_context(std::string turn_id, ChatTurnContext context) override;
    ChatTurnResult<void> update_turn_additional_context(std::string turn_id,
                                                        ChatTurnAdditionalContext additional_context) override;
    ChatTurnResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id(std::string session_id) override;
    ChatTurnResult<std::optional<ChatTurnEntity>> get_latest_by_session_id(std::string session_id) override;
    ChatTurnResult<std::vector<std::string>> get_all_user_message_ids_by_session_id(std::string session_id) override;

private:
    // Set once at construction. A running call takes no share of its own, so the service has to
    // outlive the calls made on it, or the repository could go while one is suspended.
    std::shared_ptr<ChatTurnRepository> repository_;
};

}  // namespace corvo::chat_turn
