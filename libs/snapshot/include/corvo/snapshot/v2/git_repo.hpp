#pragma once
// The store's git access: one open repository behind a coroutine lock, with a few operations that
// each hold the lock and run their libgit2 calls on the blocking pool. Object ids cross as 40
// lower-case hex digits; branches and tags are named bare ("main", "chain-start-s1").
//
// Repositories are opened without searching parent folders, their configuration is their own file
// only (never the user's global, XDG or system one), and blobs are written as the bytes given,
// through no content filter.

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct git_repository;

namespace corvo::snapshot::v2 {

using Bytes = std::string;

struct GitIdentity {
    std::string_view name;
    std::string_view email;
};

// The first commit of a repository and the chain-start tags.
inline constexpr GitIdentity system_identity{"vemo-system", "vemo-system@snapshot.local"};
// Versions of the agent's work.
inline constexpr GitIdentity agent_identity{"vemo-corvo", "vemo-corvo@snapshot.local"};
// Versions of the user's own operations.
inline constexpr GitIdentity user_identity{"vemo-user", "vemo-user@snapshot.local"};

struct GitTreeEntry {
    std::string path;  // from the tree's root, "/" between names
    std::string id;
    bool is_file = false;
};

// One tree edit: content puts a file with these bytes at the path, none removes the path.
struct GitAddParam {
    std::string path;
    std::optional<Bytes> content;
};

class GitRepo {
public:
    // Opens the repository whose working folder is exactly `path`. With `remove_stale_locks`, lock
    // files that a writer which died left behind are removed first: only when no handle of this
    // process has the repository open.
    static boost::asio::awaitable<Result<std::shared_ptr<GitRepo>>> open(std::string path,
                                                                         bool remove_stale_locks = false);
    // Creates a non-bare repository in `path` (initial branch "main", no templates).
    static boost::asio::awaitable<Result<std::shared_ptr<GitRepo>>> init(std::string path);

    ~GitRepo();
    GitRepo(const GitRepo&) = delete;
    GitRepo& operator=(const GitRepo&) = delete;

    // Absent when the branch or tag does not exist.
    boost::asio::awaitable<Result<std::optional<std::string>>> resolve_branch(std::string branch);
    boost::asio::awaitable<Result<std::optional<std::string>>> resolve_tag(std::string tag);
    boost::asio::awaitable<Result<bool>> check_commit_exist(std::string text);
    boost::asio::awaitable<Result<Bytes>> blob_content(std::string blob_id);
    // The entry at `tree_path` of the commit's tree; absent when there is none.
    boost::asio::awaitable<Result<std::optional<GitTreeEntry>>> lookup_path(std::string commit_id, std::string tree_path);
    // Every file and folder of the commit's tree, in pre-order (names sorted within a folder).
    boost::asio::awaitable<Result<std::vector<GitTreeEntry>>> list_tree(std::string commit_id);
    // The id of the tree of `base_commit_id` (or of the empty tree) with the edits applied in one update.
    boost::asio::awaitable<Result<std::string>> add_and_create_tree(std::optional<std::string> base_commit_id,
                                                                    std::vector<GitAddParam> edits);
    // A new commit moving `branch` from `parent` (or creating it, for a root commit); refused when
    // the branch's tip is not the parent.
    boost::asio::awaitable<Result<std::string>> commit(std::string tree_id, std::optional<std::string> parent,
                                                       std::string branch, std::string message, GitIdentity identity);
    // Creates or moves the branch.
    boost::asio::awaitable<Result<void>> branch(std::string branch, std::string commit_id);
    // An annotated tag, replacing one of the same name; the id of the tag object.
    boost::asio::awaitable<Result<std::string>> tag(std::string tag, std::string commit_id, std::string message,
                                                    GitIdentity identity);
    boost::asio::awaitable<Result<void>> reset_branch(std::string branch, std::string commit_id);
    boost::asio::awaitable<Result<std::optional<std::string>>> commit_parent(std::string commit_id);
    // From the start back along first parents to the end (included) or the root; newest first.
    boost::asio::awaitable<Result<std::vector<std::string>>> commit_ancestors(std::string start,
                                                                              std::optional<std::string> end);
    boost::asio::awaitable<Result<std::chrono::sys_seconds>> commit_time(std::string commit_id);
    // Writes core.ignoreCase = false into the repository's own configuration.
    boost::asio::awaitable<Result<void>> set_ignore_case_off();

    // Runs `job(repository)` on the blocking pool while holding the lock: for a batch of steps
    // that belong together. `job` is the caller's named variable, alive until the await ends (g++ 12
    // destroys a temporary that sits in a co_await expression twice).
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, git_repository*>> run(F& job) {
        auto hold = co_await lock_.write();
        git_repository* repo = repo_;
        auto bound = [repo, &job]() { return job(repo); };
        auto result = co_await base::run_blocking(std::move(bound));
        co_return std::move(*result);
    }

    const std::string& path() const { return path_; }

private:
    GitRepo(git_repository* repo, std::string path) : repo_(repo), path_(std::move(path)) {}

    git_repository* repo_;
    std::string path_;
    base::RwLockCore lock_;
};

// libgit2 set up for the process, on the blocking pool (once; later calls end at once). The set-up
// reads the system's certificate bundle for libgit2's TLS, some 6 ms: start-up runs it beside its
// other work, so that the first snapshot of a turn does not wait for it on a runtime thread.
boost::asio::awaitable<void> set_up_git();

}  // namespace corvo::snapshot::v2
