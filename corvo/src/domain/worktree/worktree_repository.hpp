#pragma once
// The rows of table `worktree`, one per worktree a chat session asked the IDE for.

#include "domain/common/transaction.hpp"
#include "domain/worktree/worktree_records.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::worktree {

class WorktreeRepository {
public:
    template <class T>
    using Task = boost::asio::awaitable<common::RepoResult<T>>;

    virtual ~WorktreeRepository() = default;
    virtual Task<void> insert_worktree(WorktreeRecord record) = 0;
    // The session's row with the newest `created_at`.
    virtual Task<std::optional<WorktreeRecord>> find_latest_worktree_by_session_id(std::string session_id) = 0;
    virtual Task<std::optional<WorktreeRecord>> find_worktree_by_worktree_id(std::string worktree_id) = 0;
    // Every row of the session; `updated_at` stays.
    virtual Task<void> update_worktree_status_by_session_id(std::string session_id, std::string status) = 0;
    // Every row of the session becomes merged with these facts; `updated_at` is now.
    virtual Task<void> update_worktree_after_merge(std::string session_id, std::string merged_target_branch,
                                                   std::string merged_target_hash, std::string merged_source_branch,
                                                   std::string merged_source_hash, std::int64_t merged_at) = 0;
};

class WorktreeRepositoryImpl final : public WorktreeRepository {
public:
    explicit WorktreeRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    Task<void> insert_worktree(WorktreeRecord record) override;
    Task<std::optional<WorktreeRecord>> find_latest_worktree_by_session_id(std::string session_id) override;
    Task<std::optional<WorktreeRecord>> find_worktree_by_worktree_id(std::string worktree_id) override;
    Task<void> update_worktree_status_by_session_id(std::string session_id, std::string status) override;
    Task<void> update_worktree_after_merge(std::string session_id, std::string merged_target_branch,
                                           std::string merged_target_hash, std::string merged_source_branch,
                                           std::string merged_source_hash, std::int64_t merged_at) override;

private:
    Task<std::optional<WorktreeRecord>> first(dal::Statement statement);
    Task<void> run(dal::Statement statement);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::worktree
