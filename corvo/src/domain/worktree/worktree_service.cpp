#include "domain/worktree/worktree_service.hpp"

namespace corvo::worktree {

boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>>
UnavailableWorktreeService::get_worktree_by_id(std::string) {
    co_return std::optional<WorktreeRecord>{};
}

}  // namespace corvo::worktree
