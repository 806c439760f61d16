#pragma once
// Chat messages as the chat flow uses them: created at the next position of their session,
// archived and reverted by the rules of the chat, copied into forked sessions; every change of a
// message touches its session.

#include "domain/chat_message/chat_message_repository.hpp"
#include "domain/records/chat_message/chat_message_service_error.hpp"
#include "domain/chat_session/chat_session_repository.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::chat_message {


template <class T>
using ServiceTask = boost::asio::awaitable<std::expected<T, ChatMessageServiceError>>;

// A page of a session's messages and the turns of its assistant messages.
struct PageWithAnswerTurns {
    Page<ChatMessage> page;
    // One entry per assistant message of the page, in page order, or the failure of the turn
    // listing; absent when the turns were not read with the page.
    std::optional<std::expected<std::vector<std::optional<chat_turn::ChatTurnEntity>>, std::string>> answer_turns;
    // With listed turns: by entry, the entry its context was copied from
    // (`ChatTurnRepository::list_with_context_sources_in_transaction`); else empty.
    std::vector<std::size_t> answer_turn_context_source;
};

// A page with the turns of its answers, the count of the session's live user messages and the
// session itself, each with its own result.
struct PageCountAndSession {
    std::expected<PageWithAnswerTurns, ChatMessageServiceError> page;
    std::expected<std::uint64_t, ChatMessageServiceError> user_message_count;
    std::expected<chat_session::ChatSession, chat_session::ChatSessionError> session;
};

// What a session list shows of one session beside the session, each with its own result: its
// first live user message, its first turn, and the turn of its latest live assistant message
// (read only when it has one; the turn errors are `ChatTurnService`'s texts).
struct SessionListLookups {
    std::expected<std::optional<ChatMessage>, ChatMessageServiceError> first_user_message;
    std::expected<std::optional<chat_turn::ChatTurnEntity>, std::string> first_turn;
    std::expected<std::optional<std::string>, ChatMessageServiceError> latest_answer_id;
    std::expected<std::optional<chat_turn::ChatTurnEntity>, std::string> latest_answer_turn;
};

class ChatMessageService {
public:
    virtual ~ChatMessageService() = default;
    virtual ServiceTask<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                                     std::optional<std::string> cursor) = 0;
    virtual ServiceTask<Page<std::string>> get_message_ids_by_session_id(std::string session_id, std::uint32_t limit,
                                                                         std::optional<std::string> cursor) = 0;
    virtual ServiceTask<Page<ChatMessage>> get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                                   std::optional<std::string> cursor) = 0;
    // The page of `get_multi_by_session_id`; an implementation may read the turns of its answers in
    // the same read (this one does not).
    virtual ServiceTask<PageWithAnswerTurns> get_multi_by_session_id_with_answer_turns(std::string session_id,
                                                                                       std::uint32_t limit,
                                                                                       std::optional<std::string> cursor);
    // `get_multi_by_session_id_with_answer_turns`, `get_non_archived_user_messages_count_by_session_id`
    // and `sessions`' `get_by_session_id` at once, each run to its end; an implementation may read
    // all three in one read transaction (this one does not).
    virtual boost::asio::awaitable<PageCountAndSession> get_page_with_count_and_session(
        std::string session_id, std::uint32_t limit, std::optional<std::string> cursor,
        std::shared_ptr<chat_session::ChatSessionService> sessions);
    virtual ServiceTask<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string> message_ids) = 0;
    virtual ServiceTask<std::optional<ChatMessage>> get(std::string message_id) = 0;
    virtual ServiceTask<ChatMessage> create_with_auto_index(std::string session_id, ChatMessageContent content,
                                                            ChatMessageRole role, ChatMessageType message_type,
                                                            std::optional<std::string> reply_to_message_id,
                                                            std::optional<std::string> message_id, bool touch_session,
                                                            std::optional<bool> revertible) = 0;
    virtual ServiceTask<void> delete_message(std::string message_id) = 0;
    virtual ServiceTask<void> delete_by_message_ids(std::vector<std::string> message_ids) = 0;
    virtual ServiceTask<void> update_content_by_message_id(std::string message_id, ChatMessageContent content) = 0;
    // The content and the session's `updated_at` in one transaction.
    virtual ServiceTask<void> update_content_in_transaction(std::string message_id, std::string session_id,
                                                            ChatMessageContent content) = 0;
    virtual ServiceTask<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string session_id) = 0;
    virtual ServiceTask<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string session_id) = 0;
    virtual ServiceTask<void> update_task_summary(std::string message_id, std::string summary) = 0;
    virtual ServiceTask<void> archive_message_after_or_including_specific_message(std::string message_id) = 0;
    virtual ServiceTask<void> set_not_revertible_for_outdated_messages(std::string message_id,
                                                                       std::vector<std::string> session_ids,
                                                                       std::vector<std::string> excluded_session_ids) = 0;
    virtual ServiceTask<std::vector<std::pair<std::string, std::int64_t>>>
    get_all_user_messages_without_content_by_session_id(std::string session_id, std::uint64_t limit) = 0;
    virtual ServiceTask<std::vector<std::string>> get_message_ids_gte_message_index(std::string session_id,
                                                                                    std::uint32_t message_index) = 0;
    virtual ServiceTask<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string session_id) = 0;
    virtual ServiceTask<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string session_id) = 0;
    // Copies the messages, their history records and their turns into the session, in one
    // transaction: a failure leaves nothing copied.
    virtual ServiceTask<void> batch_copy_to_session(std::vector<ChatMessage> messages, std::string new_session_id) = 0;
    // The look-ups of each of `session_ids`, in their order: `get_first_user_message_by_session_id`,
    // `turns`' `get_first_turn_by_session_id`, `get_latest_assistant_message_by_session_id` and the
    // turn answered by it. This one awaits them one after another; an implementation may read them
    // on a few connections in few jobs.
    virtual boost::asio::awaitable<std::vector<SessionListLookups>> get_session_list_lookups(
        std::vector<std::string> session_ids, std::shared_ptr<chat_turn::ChatTurnService> turns);
};

class ChatMessageServiceImpl final : public ChatMessageService {
public:
    ChatMessageServiceImpl(dal::AgentDbConnection db, std::shared_ptr<ChatMessageRepository> messages,
                           std::shared_ptr<chat_session::ChatSessionService> sessions,
                           std::shared_ptr<chat_session::ChatSessionRepository> session_repository,
                           std::shared_ptr<history_v2::HistoryV2Repository> history,
                           std::shared_ptr<chat_turn::ChatTurnRepository> turns)
        : messages_(std::move(messages)),
          sessions_(std::move(sessions)),
          session_repository_(std::move(session_repository)),
          history_(std::move(history)),
          turns_(std::move(turns)),
          db_(std::move(db)) {}

    ServiceTask<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                             std::optional<std::string> cursor) override;
    ServiceTask<Page<std::string>> get_message_ids_by_session_id(std::string session_id, std::uint32_t limit,
                                                                 std::optional<std::string> cursor) override;
    ServiceTask<Page<ChatMessage>> get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                           std::optional<std::string> cursor) override;
    // A page of at most `most_messages_read_with_turns` messages is read with the turns of its
    // answers on one read connection, in one read transaction; a longer one as the base does.
    ServiceTask<PageWithAnswerTurns> get_multi_by_session_id_with_answer_turns(std::string session_id,
                                                                               std::uint32_t limit,
                                                                               std::optional<std::string> cursor) override;
    static constexpr std::uint32_t most_messages_read_with_turns = 400;
    // Such a page, the count and the session in two reads at once, each on a connection of its own.
    boost::asio::awaitable<PageCountAndSession> get_page_with_count_and_session(
        std::string session_id, std::uint32_t limit, std::optional<std::string> cursor,
        std::shared_ptr<chat_session::ChatSessionService> sessions) override;
    ServiceTask<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string> message_ids) override;
    ServiceTask<std::optional<ChatMessage>> get(std::string message_id) override;
    ServiceTask<ChatMessage> create_with_auto_index(std::string session_id, ChatMessageContent content,
                                                    ChatMessageRole role, ChatMessageType message_type,
                                                    std::optional<std::string> reply_to_message_id,
                                                    std::optional<std::string> message_id, bool touch_session,
                                                    std::optional<bool> revertible) override;
    ServiceTask<void> delete_message(std::string message_id) override;
    ServiceTask<void> delete_by_message_ids(std::vector<std::string> message_ids) override;
    ServiceTask<void> update_content_by_message_id(std::string message_id, ChatMessageContent content) override;
    ServiceTask<void> update_content_in_transaction(std::string message_id, std::string session_id,
                                                    ChatMessageContent content) override;
    ServiceTask<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string session_id) override;
    ServiceTask<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string session_id) override;
    ServiceTask<void> update_task_summary(std::string message_id, std::string summary) override;
    ServiceTask<void> archive_message_after_or_including_specific_message(std::string message_id) override;
    ServiceTask<void> set_not_revertible_for_outdated_messages(std::string message_id,
                                                               std::vector<std::string> session_ids,
                                                               std::vector<std::string> excluded_session_ids) override;
    ServiceTask<std::vector<std::pair<std::string, std::int64_t>>> get_all_user_messages_without_content_by_session_id(
        std::string session_id, std::uint64_t limit) override;
    ServiceTask<std::vector<std::string>> get_message_ids_gte_message_index(std::string session_id,
                                                                            std::uint32_t message_index) override;
    ServiceTask<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string session_id) override;
    ServiceTask<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string session_id) override;
    ServiceTask<void> batch_copy_to_session(std::vector<ChatMessage> messages, std::string new_session_id) override;
    // Every session's look-ups on one read connection in one blocking job, the sessions split
    // among up to `most_session_list_readers` connections, `session_list_lookups_per_reader` or
    // more each; `turns` is not used (this service reads turns through its repository).
    boost::asio::awaitable<std::vector<SessionListLookups>> get_session_list_lookups(
        std::vector<std::string> session_ids, std::shared_ptr<chat_turn::ChatTurnService> turns) override;
    static constexpr std::size_t session_list_lookups_per_reader = 50;
    static constexpr std::size_t most_session_list_readers = 4;

private:
    // One session's look-ups on the caller's read transaction.
    SessionListLookups session_list_lookups(dal::Connection& conn, const std::string& session_id);
    // The page and the turns of its answers on the caller's read transaction.
    common::RepoResult<PageWithAnswerTurns> page_with_answer_turns(dal::Connection& conn, const std::string& session_id,
                                                                  std::uint32_t limit,
                                                                  const std::optional<std::string>& cursor);
    ServiceTask<ChatMessage> load(std::string message_id);
    ServiceTask<void> touch(std::string session_id);

    std::shared_ptr<ChatMessageRepository> messages_;
    std::shared_ptr<chat_session::ChatSessionService> sessions_;
    std::shared_ptr<chat_session::ChatSessionRepository> session_repository_;
    std::shared_ptr<history_v2::HistoryV2Repository> history_;
    std::shared_ptr<chat_turn::ChatTurnRepository> turns_;
    dal::AgentDbConnection db_;
};

}  // namespace corvo::chat_message
