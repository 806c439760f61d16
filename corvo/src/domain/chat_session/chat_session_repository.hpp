#pragma once
// The store of chat sessions: table `chat_session` and the session-project links of
// `session_project`.

#include "domain/records/chat/chat_session.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_session {

using chat::ChatSession;
using common::RepositoryError;
template <class T>
using RepoResult = common::RepoResult<T>;
template <class T>
using Task = boost::asio::awaitable<RepoResult<T>>;

// One page of a project's sessions and the number of all its sessions with messages.
struct ChatSessionPage {
    std::vector<ChatSession> sessions;
    std::uint64_t total = 0;
};

// A project's sessions are those linked to it in `session_project`; listed ones carry that one
// project in `project_ids`. Paging values beyond the signed range are clamped to it. Linking a
// pair that is linked already is no failure. The operations that write several statements run
// them in one transaction.
class ChatSessionRepository {
public:
    virtual ~ChatSessionRepository() = default;
    // With every project the session is linked to.
    virtual Task<std::optional<ChatSession>> get_by_session_id(std::string session_id) = 0;
    // The same on the caller's open transaction.
    virtual RepoResult<std::optional<ChatSession>> get_by_session_id_in_transaction(dal::Connection& tx,
                                                                                    const std::string& session_id) = 0;
    // The project's sessions of the type, newest `updated_at` first, with or without messages.
    virtual Task<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, std::string session_type,
                                                                   std::optional<std::uint64_t> limit) = 0;
    // The project's sessions of the type that have a live (not archived) message, newest first.
    virtual Task<ChatSessionPage> get_multi_by_project_id_with_pagination(std::string project_id,
                                                                          std::string session_type,
                                                                          std::optional<std::uint64_t> limit,
                                                                          std::optional<std::uint64_t> offset) = 0;
    // The total of the page above.
    virtual Task<std::uint64_t> count_by_project_id(std::string project_id, std::string session_type) = 0;
    // Inserts the row, then links every project of `project_ids` in order; the database's error
    // (a duplicate `session_id` is a unique-constraint violation) is handed back as it is.
    virtual Task<void> create(ChatSession session) = 0;
    // The session's links and its row; its messages stay.
    virtual Task<void> delete_session(std::string session_id) = 0;
    virtual Task<std::uint64_t> update_updated_at_by_session_id(std::string session_id) = 0;
    virtual RepoResult<void> update_updated_at_by_session_id_in_transaction(dal::Connection& tx,
                                                                                     const std::string& session_id) = 0;
    // A session linked to the project, of the type, with no message row at all.
    virtual Task<std::optional<ChatSession>> get_first_without_message(std::string project_id,
                                                                       std::string session_type) = 0;
    virtual Task<void> add_project_to_session(std::string session_id, std::string project_id) = 0;
    // The number of links removed.
    virtual Task<std::uint64_t> remove_project_from_session(std::string session_id, std::string project_id) = 0;
    virtual Task<std::vector<std::string>> get_project_ids_by_session_id(std::string session_id) = 0;
    // Links the sessions of `from` to `to`, drops their links to `from` and moves the rows whose
    // `project_id` is `from` to `to`.
    virtual Task<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;
    // Links every session of `from` to `to` as well (existing links kept).
    virtual Task<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;
    virtual Task<std::uint64_t> update_session_title_by_session_id(std::string session_id, std::string title) = 0;
    virtual Task<std::uint64_t> update_agent_process_support_by_session_id(std::string session_id,
                                                                           std::string support) = 0;
    virtual Task<std::uint64_t> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) = 0;
};

// The ids among `session_ids` with at least one live message, in the database's order.
RepoResult<std::vector<std::string>> filter_session_ids_with_messages(dal::Connection& conn,
                                                                      const std::vector<std::string>& session_ids);

class ChatSessionRepositoryImpl : public ChatSessionRepository {
public:
    explicit ChatSessionRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    Task<std::optional<ChatSession>> get_by_session_id(std::string session_id) override;
    RepoResult<std::optional<ChatSession>> get_by_session_id_in_transaction(dal::Connection& tx,
                                                                            const std::string& session_id) override;
    Task<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, std::string session_type,
                                                           std::optional<std::uint64_t> limit) override;
    Task<ChatSessionPage> get_multi_by_project_id_with_pagination(std::string project_id, std::string session_type,
                                                                  std::optional<std::uint64_t> limit,
                                                                  std::optional<std::uint64_t> offset) override;
    Task<std::uint64_t> count_by_project_id(std::string project_id, std::string session_type) override;
    Task<void> create(ChatSession session) override;
    Task<void> delete_session(std::string session_id) override;
    Task<std::uint64_t> update_updated_at_by_session_id(std::string session_id) override;
    RepoResult<void> update_updated_at_by_session_id_in_transaction(dal::Connection& tx,
                                                                             const std::string& session_id) override;
    Task<std::optional<ChatSession>> get_first_without_message(std::string project_id, std::string session_type) override;
    Task<void> add_project_to_session(std::string session_id, std::string project_id) override;
    Task<std::uint64_t> remove_project_from_session(std::string session_id, std::string project_id) override;
    Task<std::vector<std::string>> get_project_ids_by_session_id(std::string session_id) override;
    Task<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    Task<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    Task<std::uint64_t> update_session_title_by_session_id(std::string session_id, std::string title) override;
    Task<std::uint64_t> update_agent_process_support_by_session_id(std::string session_id,
                                                                   std::string support) override;
    Task<std::uint64_t> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) override;

private:
    Task<std::uint64_t> run(dal::Statement st);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::chat_session
