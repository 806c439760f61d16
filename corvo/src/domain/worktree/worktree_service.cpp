#include "domain/worktree/worktree_service.hpp"

namespace corvo::worktree {

std::string_view worktree_status_text(WorktreeStatus status) {
    switch (status) {
        case WorktreeStatus::merged: return "merged";
        case WorktreeStatus::deleted: return "deleted";
        case WorktreeStatus::active: break;
    }
    return "active";
}

WorktreeStatus read_worktree_status(std::string_view text) {
    if (text == "deleted") return WorktreeStatus::deleted;
    if (text == "merged") return WorktreeStatus::merged;
    return WorktreeStatus::active;
}

boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>> WorktreeService::get_worktree_by_id(
    std::string worktree_id) {
    auto found = co_await get_worktree_by_worktree_id(std::move(worktree_id));
    if (!found) co_return std::unexpected(found.error().text());
    co_return std::move(*found);
}

namespace {
common::ServiceError unavailable(std::string_view operation) {
    return {.kind = common::ServiceError::Kind::system,
            .message = std::string(operation) + " is not available: the worktree store is not built"};
}
}  // namespace

WorktreeResult<void> UnavailableWorktreeService::create_worktree_record(WorktreeRecord) {
    co_return std::unexpected(unavailable("create_worktree_record"));
}
WorktreeResult<std::optional<WorktreeRecord>> UnavailableWorktreeService::get_latest_worktree_by_session_id(
    std::string) {
    co_return std::optional<WorktreeRecord>{};
}
WorktreeResult<std::optional<WorktreeRecord>> UnavailableWorktreeService::get_worktree_by_worktree_id(std::string) {
    co_return std::optional<WorktreeRecord>{};
}
WorktreeResult<void> UnavailableWorktreeService::update_status_by_session_id(std::string, WorktreeStatus) {
    co_return std::unexpected(unavailable("update_status_by_session_id"));
}
boost::asio::awaitable<std::string> UnavailableWorktreeService::generate_branch_name(chat::AgentContext,
                                                                                    std::string) {
    co_return "branch-unnamed";
}
boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>>
UnavailableWorktreeService::create_worktree(chat::AgentContext, std::string) {
    co_return std::unexpected(protocol::new_status(1000000, "create_worktree is not available"));
}
WorktreeResult<void> UnavailableWorktreeService::update_worktree_after_merge(std::string, std::string, std::string,
                                                                             std::string, std::string,
                                                                             std::optional<std::int64_t>) {
    co_return std::unexpected(unavailable("update_worktree_after_merge"));
}

}  // namespace corvo::worktree
