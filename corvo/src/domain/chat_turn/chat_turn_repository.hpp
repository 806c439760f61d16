#pragma once
// The one reader and writer of table `chat_turn`. Every operation fails with a `RepositoryError`:
// a database failure converted as every repository converts it, or a row that does not convert
// (`invalid_data` of entity "ChatTurn", the conversion's text as message).

#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/chat_turn/chat_turn_status.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_turn {

template <class T>
using TurnResult = common::RepoResult<T>;

struct ListedTurns {
    std::vector<std::optional<ChatTurnEntity>> turns;
    std::vector<std::size_t> context_source;  // by entry
};

class ChatTurnRepository {
public:
    virtual ~ChatTurnRepository() = default;

    // A second turn with the same turn id or response message id is refused by the table.
    virtual boost::asio::awaitable<TurnResult<void>> create_chat_turn(ChatTurnEntity turn) = 0;
    virtual boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_by_turn_id(std::string turn_id) = 0;
    // Fails as a whole when one of the rows does not convert.
    virtual boost::asio::awaitable<TurnResult<std::vector<ChatTurnEntity>>> get_many_by_reply_to_message_id(
        std::string message_id) = 0;
    virtual boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_by_response_message_id(
        std::string message_id) = 0;
    // One entry per given id, in the given order; none for an id without a readable row.
    virtual boost::asio::awaitable<TurnResult<std::vector<std::optional<ChatTurnEntity>>>>
    list_by_response_message_ids(std::vector<std::string> message_ids) = 0;
    // Without an error, a status other than failed clears the stored error; failed keeps it.
    virtual boost::asio::awaitable<TurnResult<void>> update_turn_status(
        std::string turn_id, ChatTurnStatus status, std::optional<protocol::ErrorResponse> error) = 0;
    virtual boost::asio::awaitable<TurnResult<void>> update_turn_context(std::string turn_id,
                                                                         ChatTurnContext context) = 0;
    virtual boost::asio::awaitable<TurnResult<void>> update_turn_additional_context(
        std::string turn_id, ChatTurnAdditionalContext context) = 0;
    virtual boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_first_turn_by_session_id(
        std::string session_id) = 0;
    virtual boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_latest_by_session_id(
        std::string session_id) = 0;
    // Sets the newest `limit` live turns in one of `statuses` to `new_status`; returns how many
    // changed. The turns of this process (turns_of_this_process.hpp) are never touched, nor,
    // when given, turns updated at or after `not_since` (Unix seconds).
    virtual boost::asio::awaitable<TurnResult<std::uint64_t>> update_stale_turn_status(
        std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit,
        std::optional<std::int64_t> not_since) = 0;
    virtual boost::asio::awaitable<TurnResult<std::vector<std::string>>> get_all_user_message_ids_by_session_id(
        std::string session_id) = 0;

    // `list_by_response_message_ids` and `create_chat_turn` on the caller's open transaction (they
    // neither begin nor commit), so that a fork copies turns in the transaction of its messages.
    virtual TurnResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) = 0;
    virtual TurnResult<void> create_chat_turn_in_transaction(dal::Connection& tx, const ChatTurnEntity& turn) = 0;
    // `get_first_turn_by_session_id` and `get_by_response_message_id` on the caller's open transaction.
    virtual TurnResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) = 0;
    virtual TurnResult<std::optional<ChatTurnEntity>> get_by_response_message_id_in_transaction(
        dal::Connection& tx, const std::string& message_id) = 0;
    // The same listing with, for each entry, where its context came from: the place of the first
    // entry whose context was read from the same stored text (its own place when none before
    // it). Entries of one source hold equal contexts. By default each is its own source.
    virtual TurnResult<ListedTurns> list_with_context_sources_in_transaction(dal::Connection& tx,
                                                                             const std::vector<std::string>& message_ids);
};

// Over table `chat_turn` of the agent database.
class ChatTurnRepositoryImpl final : public ChatTurnRepository {
public:
    explicit ChatTurnRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}

    boost::asio::awaitable<TurnResult<void>> create_chat_turn(ChatTurnEntity turn) override;
    boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_by_turn_id(std::string turn_id) override;
    boost::asio::awaitable<TurnResult<std::vector<ChatTurnEntity>>> get_many_by_reply_to_message_id(
        std::string message_id) override;
    boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_by_response_message_id(
        std::string message_id) override;
    boost::asio::awaitable<TurnResult<std::vector<std::optional<ChatTurnEntity>>>> list_by_response_message_ids(
        std::vector<std::string> message_ids) override;
    boost::asio::awaitable<TurnResult<void>> update_turn_status(std::string turn_id, ChatTurnStatus status,
                                                                std::optional<protocol::ErrorResponse> error) override;
    boost::asio::awaitable<TurnResult<void>> update_turn_context(std::string turn_id,
                                                                 ChatTurnContext context) override;
    boost::asio::awaitable<TurnResult<void>> update_turn_additional_context(
        std::string turn_id, ChatTurnAdditionalContext context) override;
    boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_first_turn_by_session_id(
        std::string session_id) override;
    boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> get_latest_by_session_id(
        std::string session_id) override;
    boost::asio::awaitable<TurnResult<std::uint64_t>> update_stale_turn_status(std::vector<ChatTurnStatus> statuses,
                                                                               ChatTurnStatus new_status,
                                                                               std::uint64_t limit,
                                                                               std::optional<std::int64_t> not_since) override;
    boost::asio::awaitable<TurnResult<std::vector<std::string>>> get_all_user_message_ids_by_session_id(
        std::string session_id) override;
    TurnResult<std::vector<std::optional<ChatTurnEntity>>> list_by_response_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) override;
    TurnResult<void> create_chat_turn_in_transaction(dal::Connection& tx, const ChatTurnEntity& turn) override;
    TurnResult<std::optional<ChatTurnEntity>> get_first_turn_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) override;
    TurnResult<std::optional<ChatTurnEntity>> get_by_response_message_id_in_transaction(
        dal::Connection& tx, const std::string& message_id) override;
    TurnResult<ListedTurns> list_with_context_sources_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) override;

    // Ids bound per statement of an IN list, below SQLite's limit on bound values.
    static constexpr std::size_t ids_per_statement = 30000;

private:
    boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> first_where(std::string where,
                                                                                std::string value);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::chat_turn
