/*
 * Finds, opens or creates the git repository that holds a snapshot chain, and answers questions
 * about tags, branches and commits. The other operations go through get_git_repo, which checks the
 * ids, looks in the cache, then in the storage id's folder and finally in the chain's own folder.
 * A repository counts as ready once it has the branch "empty"; new chains start from that commit.
 * Each shared map has its own mutex, held only for the map access and not across a co_await.
 */
#include "corvo/snapshot/v2/repository.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "git_ops.hpp"
#include "repository_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Ids become folder names, branch names and part of a tag name, so one must be valid in all these
// roles. Returns the reason for refusal, or nothing for a good id. An id such as ".x" passes the
// separator test but fails as a reference, because git allows no component that starts with a dot.
std::optional<std::string> invalid_id_reason(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id == "." || id == "..") return "it is a relative folder";
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // before that character.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return "it holds a path separator or NUL";
    // libgit2 has to be initialised before its functions are called, so this stays ahead of the
    // name checks.
    git_ops::set_up_once();
    int valid = 0;
    const std::string ref = "refs/heads/" + std::string(id);
    if (git_reference_name_is_valid(&valid, ref.c_str()) < 0 || valid == 0) return "it is no valid reference name";
    const std::string tag = "refs/tags/chain-start-" + std::string(id);
    if (git_reference_name_is_valid(&valid, tag.c_str()) < 0 || valid == 0) return "it is no valid reference name";
    return std::nullopt;
}

namespace {

// Reports the first bad id only, storage id before chain id.
std::optional<Error> refused_ids(const std::string& storage_id, const std::string& chain_id) {
    for (const auto* id : {&storage_id, &chain_id}) {
        if (auto why = invalid_id_reason(*id))
            return Error(fmt::format("[repository] [get_git_repo] id {} refused: {}", json::debug_quoted(*id), *why));
    }
    return std::nullopt;
}

// Looks at the entry itself without following a link, and accepts a .git file as well as a folder.
// An error while looking counts as absent.
bool has_git_entry(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / ".git", ec)) && !ec;
}

}  // namespace

SnapshotRepository::SnapshotRepository(fs::path root) : root_(std::move(root)) {}

asio::awaitable<Result<std::shared_ptr<GitRepo>>> SnapshotRepository::open_folder(fs::path folder) {
    bool first = false;
    {
        std::lock_guard lock(opened_m_);
        // insert reports true only when the folder was not yet in the set, which tells
        // GitRepo::open whether this object asks for the folder for the first time. The inner
        // scope releases the lock before the co_await, since a coroutine may resume on another
        // thread and a std::mutex must be unlocked by the thread that locked it.
        first = opened_.insert(folder.string()).second;
    }
    co_return co_await GitRepo::open(folder.string(), first);
}

void SnapshotRepository::cache(const std::string& key, std::shared_ptr<GitRepo> repo) {
    std::unique_lock lock(cache_m_);
    // Replaces an older handle under the same key; coroutines that still hold the old one keep it
    // alive through their shared_ptr.
    cache_.insert_or_assign(key, std::move(repo));
}

// Returns a cached handle only if its repository still answers and has the "empty" branch. A miss,
// a failed lookup and a missing branch all give a null pointer, not an error, so get_git_repo goes
// on to open the repository from disk.
asio::awaitable<std::shared_ptr<GitRepo>> SnapshotRepository::get_valid_cached_repo(std::string key) {
    std::shared_ptr<GitRepo> repo;
    {
        std::shared_lock lock(cache_m_);
        // Copying the pointer lets the lock go before the branch lookup suspends.
        if (auto it = cache_.find(key); it != cache_.end()) repo = it->second;
    }
    if (!repo) {
        CORVO_LOG_INFO("[repository] [get_valid_cached_repo] cache miss, key: {}", key);
        co_return nullptr;
    }
    auto empty = co_await repo->resolve_branch("empty");
    if (!empty) {
        CORVO_LOG_WARN("[repository] [get_valid_cached_repo] resolve empty branch failed, key: {}, err: {}", key,
                       empty.error().text());
        co_return nullptr;
    }
    if (!*empty) {
        CORVO_LOG_WARN("[repository] [get_valid_cached_repo] empty branch not found, key: {}", key);
        co_return nullptr;
    }
    co_return repo;
}

// The flag in the result says whether the repository was made just now. The outcomes are an opened
// repository with false, a null pointer with false when nothing exists and create is off, a new
// repository with true, or an error.
asio::awaitable<Result<std::pair<std::shared_ptr<GitRepo>, bool>>> SnapshotRepository::open_or_create(
    fs::path folder, bool create) {
    using Opened = std::pair<std::shared_ptr<GitRepo>, bool>;
    if (has_git_entry(folder)) {
        auto repo = co_await open_folder(folder);
        if (!repo)
            co_return std::unexpected(
                std::move(repo.error()).context("[repository][get_git_repo] open new repo failed: " + folder.string()));
        co_return Opened{std::move(*repo), false};
    }
    if (!create) co_return Opened{nullptr, false};
    // Creating folders can block, so it runs through run_blocking with its own copy of the path.
    // Folders that exist already are no error.
    auto made = [folder]() -> std::error_code {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return ec;
    };
    if (auto ec = *co_await base::run_blocking(std::move(made)))
        co_return std::unexpected(Error(ec.message()).context("[repository][get_git_repo] create dir " +
                                                              folder.string() + " failed"));
    auto repo = co_await GitRepo::init(folder.string());
    if (!repo)
        co_return std::unexpected(
            std::move(repo.error()).context("[repository][get_git_repo] init new repo failed: " + folder.string()));
    co_return Opened{std::move(*repo), true};
}

// The chain may live in the repository of another id. With storage id A and chain id B, B is
// served from A's repository if that one has a branch named B; otherwise B's own folder is opened,
// or created when create is set. Either way the handle is cached under B, so the next call for B
// skips the search.
asio::awaitable<Result<std::shared_ptr<GitRepo>>> SnapshotRepository::get_git_repo(std::string storage_id,
                                                                                    std::string chain_id,
                                                                                    bool create) {
    // Has to come first, because both ids are joined into folder paths below.
    if (auto refused = refused_ids(storage_id, chain_id)) co_return std::unexpected(std::move(*refused));
    if (auto cached = co_await get_valid_cached_repo(chain_id)) co_return cached;

    const fs::path chain_folder = root_ / chain_id / "v2";
    const fs::path storage_folder = root_ / storage_id / "v2";
    std::shared_ptr<GitRepo> repo;
    bool created = false;

    std::shared_ptr<GitRepo> storage_repo = co_await get_valid_cached_repo(storage_id);
    // With equal ids the storage folder is the chain folder, which open_or_create handles further
    // down.
    if (!storage_repo && storage_id != chain_id && has_git_entry(storage_folder)) {
        auto opened = co_await open_folder(storage_folder);
        if (!opened)
            co_return std::unexpected(std::move(opened.error())
                                          .context("[repository][get_git_repo] open old repo failed: " +
                                                   storage_folder.string()));
        storage_repo = std::move(*opened);
        // Cached even before it is known whether this repository has the chain's branch, as it is
        // valid for the storage id in any case.
        cache(storage_id, storage_repo);
    }
    if (storage_repo) {
        auto branch = co_await storage_repo->resolve_branch(chain_id);
        if (!branch)
            co_return std::unexpected(
                std::move(branch.error()).context("[repository] [get_git_repo] resolve old repo branch failed"));
        // Without the branch, repo stays null and the chain's own folder is used.
        if (*branch) repo = storage_repo;
    }
    if (!repo) {
        auto opened = co_await open_or_create(chain_folder, create);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        std::tie(repo, created) = std::move(*opened);
        // A null pointer means the chain has no repository and create is off. It becomes an error
        // here, which resolve_tag and resolve_tag_parent tell apart through
        // detail::is_missing_repository.
        if (!repo) co_return fail(std::string(detail::no_repository_text) + chain_folder.string());
    }

    // The empty branch (made when missing) and the case setting: one batch on the repository.
    auto ready = [created, create, &path = repo->path()](git_repository* r) -> Result<Result<void>> {
        auto empty = git_ops::resolve_branch(r, "empty");
        if (!empty)
            return std::unexpected(
                std::move(empty.error()).context("[repository] [get_git_repo] resolve empty branch failed"));
        if (!*empty || created) {
            // A caller that did not ask for creation gets an error and leaves the repository
            // unwritten.
            if (!create) return fail("[repository] [get_git_repo] repository not ready: " + path);
            std::vector<GitAddParam> edits;
            // The first commit has no parent and holds just the initial graph, whose only version
            // is the placeholder.
            edits.push_back(GitAddParam{std::string(first_graph_file), to_text(initial_first_graph())});
            auto tree = git_ops::add_and_create_tree(r, std::nullopt, edits);
            if (!tree)
                return std::unexpected(std::move(tree.error())
                                           .context("[repository] [get_git_repo] add_and_create_tree "
                                                    "version_file_first_graph failed"));
            auto first = git_ops::commit(r, *tree, std::nullopt, "main", "init empty branch", system_identity);
            if (!first) return std::unexpected(std::move(first.error()));
            // Comes last because a branch needs an existing commit. Its presence is what
            // get_valid_cached_repo later takes as the sign of a finished set-up.
            if (auto b = git_ops::branch(r, "empty", *first); !b) return std::unexpected(std::move(b.error()));
        }
        // The setting's result is wrapped as a value of the outer Result. An outer error ends
        // get_git_repo, while an inner one is only logged below, so a repository stays usable when
        // the setting cannot be written.
        return Result<Result<void>>(std::in_place, git_ops::set_ignore_case_off(r));
    };
    auto prepared = co_await repo->run(ready);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!*prepared) CORVO_LOG_WARN("set core.ignoreCase failed: {}", prepared->error().text());
    // Cached under the chain id only after the batch succeeded, so a failed set-up is tried again
    // by the next call.
    cache(chain_id, repo);
    co_return repo;
}

// Callers that ask for the same chain share one mutex. Lookup and insertion happen under a single
// lock; otherwise two callers could each make a mutex and fail to exclude one another. The mutex
// is returned unlocked.
std::shared_ptr<ChainMutex> SnapshotRepository::get_snapshot_chain_mutex(const std::string& chain_id) {
    std::lock_guard lock(chain_locks_m_);
    if (auto it = chain_locks_.find(chain_id); it != chain_locks_.end()) {
        CORVO_LOG_INFO("[repository] [get_snapshot_chain_mutex] get from map success,{}", chain_id);
        return it->second;
    }
    CORVO_LOG_INFO("[repository] [get_snapshot_chain_mutex] get from map failed,{}", chain_id);
    auto made = std::make_shared<ChainMutex>();
    chain_locks_.emplace(chain_id, made);
    return made;
}

// Makes sure the chain has a repository and a branch. Calling it again for an existing chain
// changes nothing on the branch.
asio::awaitable<Result<void>> SnapshotRepository::switch_snapshot_chain(std::string storage_id, std::string chain_id) {
    auto repo = co_await get_git_repo(storage_id, chain_id, true);
    if (!repo)
        co_return std::unexpected(
            std::move(repo.error()).context("[repository] [switch_snapshot_chain] get base repo failed: " + storage_id));
    // The chain's branch and start tag, made from the empty branch when missing: one batch.
    auto start = [&chain_id](git_repository* r) -> Result<void> {
        auto branch = git_ops::resolve_branch(r, chain_id);
        if (!branch)
            return std::unexpected(
                std::move(branch.error()).context("[repository] [switch_snapshot_chain] resolve branch failed: " + chain_id));
        // An existing branch ends the work here, so the start tag is written only together with a
        // new branch.
        if (*branch) return Result<void>{};
        auto empty = git_ops::resolve_branch(r, "empty");
        if (!empty)
            return std::unexpected(
                std::move(empty.error()).context("[repository] [switch_snapshot_chain] resolve empty branch failed"));
        if (!*empty) return fail("[repository] [switch_snapshot_chain] empty branch not found");
        if (auto made = git_ops::branch(r, chain_id, **empty); !made)
            return std::unexpected(
                std::move(made.error()).context("[repository] [switch_snapshot_chain] create branch failed"));
        // Branch and tag both point at the empty commit, so the tag still marks the start after
        // the branch has moved on.
        if (auto tagged = git_ops::tag(r, chain_start_tag(chain_id), **empty, "start of snapshot chain", system_identity);
            !tagged)
            return std::unexpected(std::move(tagged.error()).context("[repository] [switch_snapshot_chain] tag  failed"));
        return Result<void>{};
    };
    co_return co_await (*repo)->run(start);
}

// Keeps the input order and any duplicates. Ids that could not name a repository are dropped
// before a path is built from them, and a file system error counts as not found.
std::vector<std::string> SnapshotRepository::filter_ids_with_v2_repo(const std::vector<std::string>& ids) const {
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        if (invalid_id_reason(id)) continue;
        std::error_code ec;
        if (fs::exists(root_ / id / "v2", ec)) kept.push_back(id);
    }
    return kept;
}

std::vector<std::string> SnapshotRepository::filter_ids_with_v2_folder(const std::vector<std::string>& ids) const {
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        if (invalid_id_reason(id)) continue;
        std::error_code ec;
        if (fs::is_directory(root_ / id / "v2", ec)) kept.push_back(id);
    }
    // unique removes only neighbouring duplicates, hence the sort. [b, a, b] becomes [a, b] here,
    // while filter_ids_with_v2_repo would return all three.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// A chain without a repository has no tags, so that case is an empty value and not an error. Other
// failures to get the repository are passed on.
asio::awaitable<Result<std::optional<std::string>>> SnapshotRepository::resolve_tag(std::string storage_id,
                                                                                    std::string chain_id,
                                                                                    std::string tag) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo) {
        if (detail::is_missing_repository(repo.error()))
            co_return std::optional<std::string>();
        co_return std::unexpected(
            std::move(repo.error()).context("[repository] [resolve_tag] get git repo failed: " + storage_id));
    }
    co_return co_await (*repo)->resolve_tag(tag);
}

asio::awaitable<Result<std::optional<std::string>>> SnapshotRepository::resolve_tag_parent(std::string storage_id,
                                                                                           std::string chain_id,
                                                                                           std::string tag) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo) {
        if (detail::is_missing_repository(repo.error()))
            co_return std::optional<std::string>();
        co_return std::unexpected(
            std::move(repo.error()).context("[repository] [resolve_tag_parent] get git repo failed: " + storage_id));
    }
    auto commit = co_await (*repo)->resolve_tag(tag);
    // Hands back either the error or the empty value, so an unknown tag reads the same as a
    // missing repository.
    if (!commit || !*commit) co_return commit;
    co_return co_await (*repo)->commit_parent(**commit);
}

// Stricter than resolve_tag: a missing repository and a missing branch are both errors, so a
// success always holds a commit id.
asio::awaitable<Result<std::string>> SnapshotRepository::resolve_chain(std::string storage_id, std::string chain_id) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return std::unexpected(
            std::move(repo.error()).context("[repository] [resolve_chain] get git repo failed: " + storage_id));
    auto head = co_await detail::resolve_branch(**repo, chain_id);
    if (!head)
        co_return std::unexpected(
            std::move(head.error()).context("[repository] [resolve_chain] resolve branch " + chain_id + " failed"));
    co_return std::move(*head);
}

// The two ids only select the repository; commit_id is then looked up in it directly.
asio::awaitable<Result<std::chrono::sys_seconds>> SnapshotRepository::commit_time(std::string storage_id,
                                                                                 std::string chain_id,
                                                                                 std::string commit_id) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return std::unexpected(
            std::move(repo.error()).context("[repository] [commit_time] get git repo failed: " + storage_id));
    co_return co_await (*repo)->commit_time(std::move(commit_id));
}

}  // namespace corvo::snapshot::v2
