#pragma once
// The store of chat messages: table `chat_message` and its content tables `chat_message_general`,
// `chat_message_chat` and `chat_message_task` (a long task content in pieces: task_content_rows.hpp).

#include "domain/chat_message/chat_message.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::chat_message {

template <class T>
using RepoResult = common::RepoResult<T>;
template <class T>
using Task = boost::asio::awaitable<RepoResult<T>>;

// One page of a session's live messages, oldest first, and the cursor of the next page (the row
// number of the page's oldest message as decimal text; empty for an empty page).
template <class T>
struct Page {
    std::vector<T> items;
    std::string next_cursor;
};

class ChatMessageRepository {
public:
    virtual ~ChatMessageRepository() = default;

    virtual Task<std::optional<ChatMessage>> get(std::string message_id) = 0;
    virtual Task<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string> message_ids) = 0;
    // Paging: live rows, newest `message_index` first, at most `limit` (0: all), rows below the cursor.
    virtual Task<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                              std::optional<std::string> cursor) = 0;
    virtual Task<Page<std::string>> get_message_ids_by_session_id(std::string session_id, std::uint32_t limit,
                                                                  std::optional<std::string> cursor) = 0;
    virtual Task<Page<ChatMessage>> get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                            std::optional<std::string> cursor) = 0;
    // The same page on the caller's open transaction, its contents fetched by that one reader.
    virtual RepoResult<Page<ChatMessage>> get_multi_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id, std::uint32_t limit,
        const std::optional<std::string>& cursor) = 0;
    // The ids of that page's assistant rows, in page order, read without their contents.
    virtual RepoResult<std::vector<std::string>> get_page_answer_ids_in_transaction(
        dal::Connection& tx, const std::string& session_id, std::uint32_t limit,
        const std::optional<std::string>& cursor) = 0;
    virtual Task<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string session_id) = 0;
    // The ids of the session's live assistant messages.
    virtual Task<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string session_id) = 0;
    virtual Task<std::optional<ChatMessage>> get_first_revertible_user_message_by_session_id(
        std::string session_id) = 0;
    virtual Task<void> create(ChatMessage message) = 0;
    // Gives the message the session's highest index (archived rows included) plus one, 1 for an
    // empty session, and stores it; both in one write transaction.
    virtual Task<ChatMessage> create_with_auto_index(ChatMessage message) = 0;
    // Delete the messages and their content rows.
    virtual Task<void> delete_message(std::string message_id) = 0;
    virtual Task<void> delete_by_message_ids(std::vector<std::string> message_ids) = 0;
    // The content row of the row's kind joined with it; a missing content row is `not_found`.
    virtual Task<ChatMessage> convert_chat_message_model(ChatMessageRow row) = 0;
    virtual Task<std::vector<ChatMessage>> fast_convert_chat_message_models(std::vector<ChatMessageRow> rows) = 0;
    virtual Task<void> update_content(std::string message_id, ChatMessageContent content) = 0;
    // On the caller's open transaction; neither begins nor commits.
    virtual RepoResult<void> update_content_in_transaction(dal::Connection& tx, const std::string& message_id,
                                                           const ChatMessageContent& content) = 0;
    virtual Task<void> update_task_summary(std::string message_id, std::string summary) = 0;
    virtual Task<void> archive_messages_from_index(std::string session_id, std::uint32_t message_index) = 0;
    virtual Task<std::vector<std::string>> get_message_ids_gte_message_index(std::string session_id,
                                                                             std::uint32_t message_index) = 0;
    // The message's row alone, its content not read.
    virtual Task<std::optional<ChatMessageRow>> get_row(std::string message_id) = 0;
    // Clears `revertible` of the messages of `session_ids` outside `excluded_session_ids`.
    virtual Task<void> set_not_revertible_by_session_ids(std::string message_id, std::string session_id,
                                                         std::vector<std::string> session_ids,
                                                         std::vector<std::string> excluded_session_ids) = 0;
    virtual Task<std::vector<std::pair<std::string, std::int64_t>>>
    get_all_user_messages_without_content_by_session_id(std::string session_id, std::uint64_t limit) = 0;
    virtual Task<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string session_id) = 0;
    // `get_first_user_message_by_session_id` and `get_latest_assistant_message_by_session_id` on the
    // caller's open transaction.
    virtual RepoResult<std::optional<ChatMessage>> get_first_user_message_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) = 0;
    virtual RepoResult<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) = 0;
    virtual Task<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string session_id) = 0;
    // The same on the caller's open transaction.
    virtual RepoResult<std::uint64_t> get_non_archived_user_messages_count_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) = 0;
    // Stores the messages with their contents in one transaction.
    virtual Task<void> batch_create(std::vector<ChatMessage> messages) = 0;
    // The same on the caller's open transaction.
    virtual RepoResult<void> batch_create_in_transaction(dal::Connection& tx,
                                                         const std::vector<ChatMessage>& messages) = 0;
};

class ChatMessageRepositoryImpl final : public ChatMessageRepository {
public:
    explicit ChatMessageRepositoryImpl(dal::AgentDbConnection db);

    Task<std::optional<ChatMessage>> get(std::string message_id) override;
    Task<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string> message_ids) override;
    Task<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                      std::optional<std::string> cursor) override;
    Task<Page<std::string>> get_message_ids_by_session_id(std::string session_id, std::uint32_t limit,
                                                          std::optional<std::string> cursor) override;
    Task<Page<ChatMessage>> get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                    std::optional<std::string> cursor) override;
    RepoResult<Page<ChatMessage>> get_multi_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id, std::uint32_t limit,
        const std::optional<std::string>& cursor) override;
    RepoResult<std::vector<std::string>> get_page_answer_ids_in_transaction(
        dal::Connection& tx, const std::string& session_id, std::uint32_t limit,
        const std::optional<std::string>& cursor) override;
    Task<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string session_id) override;
    Task<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string session_id) override;
    Task<std::optional<ChatMessage>> get_first_revertible_user_message_by_session_id(std::string session_id) override;
    Task<void> create(ChatMessage message) override;
    Task<ChatMessage> create_with_auto_index(ChatMessage message) override;
    Task<void> delete_message(std::string message_id) override;
    Task<void> delete_by_message_ids(std::vector<std::string> message_ids) override;
    Task<ChatMessage> convert_chat_message_model(ChatMessageRow row) override;
    Task<std::vector<ChatMessage>> fast_convert_chat_message_models(std::vector<ChatMessageRow> rows) override;
    Task<void> update_content(std::string message_id, ChatMessageContent content) override;
    RepoResult<void> update_content_in_transaction(dal::Connection& tx, const std::string& message_id,
                                                   const ChatMessageContent& content) override;
    Task<void> update_task_summary(std::string message_id, std::string summary) override;
    Task<void> archive_messages_from_index(std::string session_id, std::uint32_t message_index) override;
    Task<std::vector<std::string>> get_message_ids_gte_message_index(std::string session_id,
                                                                     std::uint32_t message_index) override;
    Task<std::optional<ChatMessageRow>> get_row(std::string message_id) override;
    Task<void> set_not_revertible_by_session_ids(std::string message_id, std::string session_id,
                                                 std::vector<std::string> session_ids,
                                                 std::vector<std::string> excluded_session_ids) override;
    Task<std::vector<std::pair<std::string, std::int64_t>>> get_all_user_messages_without_content_by_session_id(
        std::string session_id, std::uint64_t limit) override;
    Task<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string session_id) override;
    RepoResult<std::optional<ChatMessage>> get_first_user_message_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) override;
    RepoResult<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) override;
    Task<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string session_id) override;
    RepoResult<std::uint64_t> get_non_archived_user_messages_count_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) override;
    Task<void> batch_create(std::vector<ChatMessage> messages) override;
    RepoResult<void> batch_create_in_transaction(dal::Connection& tx, const std::vector<ChatMessage>& messages) override;

private:
    struct SessionLists;

    dal::AgentDbConnection db_;
    // A session's first page as read last, reused until a message row is written (a content
    // update leaves the rows as they are): each step of an agent turn lists the session's
    // messages several times while its answer streams into the content.
    std::shared_ptr<SessionLists> lists_;
};

// Every session list read before is out of date from now on: a write of `chat_message` rows
// (insert, delete, archive, a flag). The repository's own writes call it before and after; a write
// on a caller's transaction calls it once the transaction has ended. Writes of the content tables
// alone need not.
void note_message_writes();

// The rows converted with their content rows, the ids of each kind fetched in as few queries as
// the bound-value limit allows; input order kept, a row without content row left out, one
// message per id. Logs count, result size and duration.
RepoResult<std::vector<ChatMessage>> convert_rows(dal::Connection& conn, const std::vector<ChatMessageRow>& rows);

// "12.5ms": the decimal value followed by s, ms, µs or ns.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvo::chat_message
