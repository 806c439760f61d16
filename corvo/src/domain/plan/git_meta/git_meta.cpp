/*
 * Reads remote URL and branch of the git repository around each workspace folder and finds the
 * entry that belongs to a skill. collect_workspace_git_meta fills a table keyed by the folder
 * strings as given, running read_git_meta as a blocking job for each. git_meta_for_skill later
 * maps a skill's location to one of those folders and looks it up, so the table must come from the
 * same folder strings.
 */
#include "domain/plan/git_meta/git_meta.hpp"

#include "domain/context_enricher/bounded_blocking.hpp"

#include "corvo/base/json_text.hpp"

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvo::plan {

std::string remote_url_without_credentials(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        const auto host_start = scheme + 3;
        const auto path_start = url.find('/', host_start);
        // Only the part between "://" and the next "/" is searched, so an "@" in the path is left
        // alone.
        const std::string_view authority =
            url.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos : path_start - host_start);
        const auto at = authority.rfind('@');
        if (at == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
    }
    // scp-like "user@host:path": a user part before the host, and no "/" before the "@".
    const auto colon = url.find(':');
    // Without a colon this searches the whole string; the next line then returns the URL
    // unchanged.
    const auto at = url.substr(0, colon).rfind('@');
    if (colon == std::string_view::npos || at == std::string_view::npos) return std::string(url);
    // A slash before the "@" marks a path, so "./a@b:c" is kept whole.
    if (url.substr(0, at).find('/') != std::string_view::npos) return std::string(url);
    return std::string(url.substr(at + 1));
}

namespace {

// libgit2 must be initialised before its other functions are used; the once flag makes that hold
// when several threads read repositories at the same time.
void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// Handles from libgit2 have to be released by its own free functions, so these deleters let
// unique_ptr do so on every return path.
struct RepoCloser {
    void operator()(git_repository* r) const { git_repository_free(r); }
};
struct RemoteCloser {
    void operator()(git_remote* r) const { git_remote_free(r); }
};
struct RefCloser {
    void operator()(git_reference* r) const { git_reference_free(r); }
};

// Gives an owned copy, since libgit2 keeps the original only as long as the object it belongs to.
// Null and invalid UTF-8 both give nothing.
std::optional<std::string> text_of(const char* bytes) {
    if (!bytes || !json::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// A remote that does not exist and one without a readable URL look the same to the caller, which
// then tries the next.
std::optional<std::string> url_of_remote(git_repository* repo, const char* name) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, name) != 0) return std::nullopt;
    std::unique_ptr<git_remote, RemoteCloser> remote(raw);
    auto url = text_of(git_remote_url(remote.get()));
    if (!url) return std::nullopt;
    return remote_url_without_credentials(*url);
}

}  // namespace

std::optional<WorkspaceGitMeta> read_git_meta(std::string folder) {
    if (folder.empty()) return std::nullopt;
    init_libgit2();
    git_buf found = GIT_BUF_INIT;
    // The 1 lets the upward search cross file system boundaries.
    if (git_repository_discover(&found, folder.c_str(), 1, nullptr) != 0) return std::nullopt;
    // The path is copied out before the buffer is released.
    std::string repo_path(found.ptr ? found.ptr : "");
    git_buf_dispose(&found);
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_path.c_str()) != 0) return std::nullopt;
    std::unique_ptr<git_repository, RepoCloser> repo(raw);
    // A bare repository has no working directory, so its own path is accepted instead; the lookup
    // fails only when neither is readable.
    if (!text_of(git_repository_workdir(repo.get())) && !text_of(git_repository_path(repo.get()))) return std::nullopt;

    WorkspaceGitMeta meta;
    meta.remote_url = url_of_remote(repo.get(), "origin");
    if (!meta.remote_url) {
        git_strarray names{};
        if (git_remote_list(&names, repo.get()) == 0) {
            // Stops at the first remote that yields a URL. If none does, the metadata is still
            // returned without one.
            for (std::size_t i = 0; i < names.count && !meta.remote_url; ++i)
                if (text_of(names.strings[i])) meta.remote_url = url_of_remote(repo.get(), names.strings[i]);
            git_strarray_dispose(&names);
        }
    }
    git_reference* head_raw = nullptr;
    // This fails in a repository without commits, which leaves the branch unset. With a detached
    // HEAD the short name is "HEAD" itself.
    if (git_repository_head(&head_raw, repo.get()) == 0) {
        std::unique_ptr<git_reference, RefCloser> head(head_raw);
        meta.branch = text_of(git_reference_shorthand(head.get()));
    }
    return meta;
}

// Folders are waited for in turn, so the limits add up: ten folders at 100 ms can take about a
// second. Every folder gets an entry, an empty one when nothing was read.
boost::asio::awaitable<WorkspaceGitMetaTable> collect_workspace_git_meta(std::vector<std::string> folders,
                                                                         std::chrono::milliseconds limit) {
    WorkspaceGitMetaTable table;
    table.reserve(folders.size());
    for (const auto& folder : folders) {
        // The job owns its path and so does not depend on the folders vector.
        auto job = [path = folder] { return read_git_meta(path); };
        auto read = co_await context_enricher::run_blocking_within(std::move(job), limit);
        // The outer optional tells whether the job delivered in time, the inner one whether a
        // repository was found; the table merges the two cases.
        table[folder] = read ? std::move(*read) : std::nullopt;
    }
    co_return table;
}

// Returns the folder exactly as it was passed in, not normalised, because the caller uses it as a
// key.
std::optional<std::string> skill_workspace_folder(const std::vector<std::string>& folders, std::string_view location) {
    namespace fs = std::filesystem;
    // Normalising resolves "." and ".." by text alone, and dropping empty components makes "/w/a/"
    // equal to "/w/a".
    const auto components = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p.lexically_normal())
            if (!c.empty()) out.push_back(c.string());
        return out;
    };
    fs::path place(location);
    std::error_code ec;
    // The error code overload does not throw; a location that does not exist is simply taken as it
    // stands.
    if (fs::is_regular_file(place, ec) && place.has_parent_path()) place = place.parent_path();
    const std::vector<std::string> held = components(place);
    std::optional<std::string> best;
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        // Component by component: "/w/pro" does not hold "/w/project".
        const std::vector<std::string> root = components(fs::path(folder));
        // The size test must come first, since std::equal reads as many components from held as
        // root has.
        const bool holds = root.size() <= held.size() && std::equal(root.begin(), root.end(), held.begin());
        // For a skill in "/w/pro/s", "/w/pro" wins over "/w". On equal length the earlier folder
        // stays.
        if (holds && (!best || folder.size() > best->size())) best = folder;
    }
    return best;
}

// The arguments are taken by value because the coroutine suspends in locate, and found points into
// its own copy of skills.
boost::asio::awaitable<std::optional<WorkspaceGitMeta>> git_meta_for_skill(chat::AgentContext context,
                                                                           std::vector<skill::Skill> skills,
                                                                           WorkspaceGitMetaTable table,
                                                                           std::optional<std::string> name,
                                                                           SkillLocator locate) {
    if (!name || !context.user_info.is_internal.value_or(false)) co_return std::nullopt;
    if (!context.workspace_folders || context.workspace_folders->empty()) co_return std::nullopt;
    const skill::Skill* found = nullptr;
    for (const auto& s : skills)
        if (s.name == *name) {
            found = &s;
            break;
        }
    // An empty locate would throw when called, so it is ruled out here.
    if (!found || !locate) co_return std::nullopt;
    auto location = co_await locate(*found);
    if (!location || location->empty()) co_return std::nullopt;
    auto folder = skill_workspace_folder(*context.workspace_folders, *location);
    if (!folder) co_return std::nullopt;
    auto it = table.find(*folder);
    if (it == table.end()) co_return std::nullopt;
    co_return it->second;
}

}  // namespace corvo::plan
