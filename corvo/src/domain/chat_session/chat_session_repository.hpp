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

class ChatSessionRepository {
public:
    virtual ~ChatSessionRepository() = default;
    virtual Task<std::optional<ChatSession>> get_by_session_id(std::string session_id) = 0;
    // The project's sessions of the type, newest `updated_at` first.
    virtual Task<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, std::string session_type,
                                                                   std::optional<std::uint64_t> limit) = 0;
    virtual Task<std::vector<ChatSession>> get_multi_by_project_id_with_pagination(
        std::string project_id, std::string session_type, std::optional<std::uint64_t> limit,
        std::optional<std::uint64_t> offset) = 0;
    virtual Task<std::uint64_t> count_by_project_id(std::string project_id, std::string session_type) = 0;
    // Inserts the row, then links every project of `project_ids` in order; the database's error
    // (a duplicate `session_id` is a unique-constraint violation) is handed back as it is.
    virtual Task<void> create(ChatSession session) = 0;
    virtual Task<void> delete_session(std::string session_id) = 0;
    virtual Task<void> update_updated_at_by_session_id(std::string session_id) = 0;
    virtual RepoResult<void> update_updated_at_by_session_id_in_transaction(dal::Connection& tx,
                                                                             const std::string& session_id) = 0;
    // A session linked to the project, of the type, with no message row at all.
    virtual Task<std::optional<ChatSession>> get_first_without_message(std::string project_id,
                                                                       std::string session_type) = 0;
    virtual Task<void> add_project_to_session(std::string session_id, std::string project_id) = 0;
    virtual Task<void> remove_project_from_session(std::string session_id, std::string project_id) = 0;
    // Links every session of `from` to `to` as well (existing links kept).
    virtual Task<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;
    // Links as above, then moves the sessions whose `project_id` is `from` to `to`; one transaction.
    virtual Task<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) = 0;
    virtual Task<void> update_session_title_by_session_id(std::string session_id, std::string title) = 0;
    virtual Task<void> update_agent_process_support_by_session_id(std::string session_id, std::string support) = 0;
    virtual Task<void> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) = 0;
};

class ChatSessionRepositoryImpl : public ChatSessionRepository {
public:
    explicit ChatSessionRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    Task<std::optional<ChatSession>> get_by_session_id(std::string session_id) override;
    Task<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, std::string session_type,
                                                           std::optional<std::uint64_t> limit) override;
    Task<std::vector<ChatSession>> get_multi_by_project_id_with_pagination(std::string project_id,
                                                                           std::string session_type,
                                                                           std::optional<std::uint64_t> limit,
                                                                           std::optional<std::uint64_t> offset) override;
    Task<std::uint64_t> count_by_project_id(std::string project_id, std::string session_type) override;
    Task<void> create(ChatSession session) override;
    Task<void> delete_session(std::string session_id) override;
    Task<void> update_updated_at_by_session_id(std::string session_id) override;
    RepoResult<void> update_updated_at_by_session_id_in_transaction(dal::Connection& tx,
                                                                     const std::string& session_id) override;
    Task<std::optional<ChatSession>> get_first_without_message(std::string project_id, std::string session_type) override;
    Task<void> add_project_to_session(std::string session_id, std::string project_id) override;
    Task<void> remove_project_from_session(std::string session_id, std::string project_id) override;
    Task<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    Task<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    Task<void> update_session_title_by_session_id(std::string session_id, std::string title) override;
    Task<void> update_agent_process_support_by_session_id(std::string session_id, std::string support) override;
    Task<void> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) override;

private:
    Task<void> run(dal::Statement st);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::chat_session
