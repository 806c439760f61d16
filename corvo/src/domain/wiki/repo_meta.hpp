#pragma once
// The description of a workspace repository that the wiki agents' prompts get: its size, its
// dominant languages, its documentation, configuration files and package managers, its recently
// touched folders and its last commit, gathered with git and from the disk. Blocking: it runs
// child processes one after another; call it on the blocking pool.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::wiki {

// Every member is written, an absent one as null.
struct RepoMeta {
    std::string root;
    bool is_git_repo = false;
    std::optional<std::uint64_t> tracked_file_count;
    std::optional<std::uint64_t> tracked_dir_count;
    std::optional<std::uint64_t> total_tracked_bytes;
    std::optional<std::uint64_t> total_tracked_lines;
    // Code extension (".rs") to its share of the bytes.
    std::optional<std::map<std::string, double>> dominant_languages;
    bool has_documentation = false;
    bool has_readme = false;
    std::vector<std::string> project_configs;
    std::vector<std::string> package_managers;
    std::optional<std::vector<std::string>> hot_folders;  // "src/api (12)"
    std::optional<std::int64_t> last_modified_unix;
};
CORVO_JSON_RECORD(RepoMeta, (),
                  (root, is_git_repo, tracked_file_count, tracked_dir_count, total_tracked_bytes, total_tracked_lines,
                   dominant_languages, has_documentation, has_readme, project_configs, package_managers, hot_folders,
                   last_modified_unix))
constexpr json::RecordOptions corvo_json_options(const RepoMeta*) { return {.null_for_absent = true}; }

// Repositories with more tracked files than this get only their file count, the disk's markers
// and the last commit's time.
inline constexpr std::size_t repo_meta_file_limit = 50000;

// The markers found on the disk under `folder`.
struct ProjectMarkers {
    bool has_documentation = false;
    bool has_readme = false;
    std::vector<std::string> project_configs;
    std::vector<std::string> package_managers;
};
ProjectMarkers disk_project_markers(const std::string& folder);
// The disk's documentation and README answers, completed from the tracked paths; the
// configuration files and package managers of the tracked paths alone.
ProjectMarkers tracked_project_markers(const std::string& folder, const std::vector<std::string>& tracked);

// The folder's description; a failure's text names the command that failed ("git ls-files
// failed: <git's message>").
std::expected<RepoMeta, std::string> collect_repo_meta(const std::string& folder);

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::RepoMeta);
