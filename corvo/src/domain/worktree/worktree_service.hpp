#pragma once
// The worktree store as the chat entry reads it: a worktree record by its id.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvo::worktree {

struct WorktreeRecord {
    std::string worktree_id;
    // 0 and 1 are set states; 2 stands for unset.
    std::uint8_t state = 2;
};

class WorktreeService {
public:
    virtual ~WorktreeService() = default;
    // None when no worktree has that id; a failure is its display text.
    virtual boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>> get_worktree_by_id(
        std::string worktree_id) = 0;
};

// Until the worktree store is built: no worktree is known.
class UnavailableWorktreeService final : public WorktreeService {
public:
    boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>> get_worktree_by_id(
        std::string worktree_id) override;
};

}  // namespace corvo::worktree
