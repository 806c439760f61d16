#pragma once
// The repository object's steps on an open repository, shared by its sources.

#include "corvo/snapshot/v2/repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvo::snapshot::v2::detail {

inline constexpr std::string_view disk_content = "disk/content";
inline constexpr std::string_view base_content = "base/content";
inline constexpr std::string_view disk_without = "disk/without";
inline constexpr std::string_view base_without = "base/without";

// The error of a read whose chain has no repository (reads never create one).
inline constexpr std::string_view no_repository_text = "[repository] [get_git_repo] no repository at ";
inline bool is_missing_repository(const Error& e) {
    return e.chain().size() == 1 && e.message().starts_with(no_repository_text);
}

inline std::string content_path(bool is_disk, std::string_view relative_path) {
    return std::string(is_disk ? disk_content : base_content) + "/" + std::string(relative_path);
}
inline std::string marker_path(bool is_disk, std::string_view relative_path) {
    return std::string(is_disk ? disk_without : base_without) + "/" + std::string(relative_path);
}

// Nothing without a text; a commit id when the text names an existing commit, else the tag's commit.
boost::asio::awaitable<Result<std::optional<std::string>>> resolve_tag_or_commit_id(
    GitRepo& repo, std::optional<std::string> tag_or_commit_id);
// The given reference's commit, or the head of the chain's branch without one.
boost::asio::awaitable<Result<std::string>> resolve_head_or_tag_or_commit_id(GitRepo& repo, std::string chain_id,
                                                                             std::optional<std::string> tag_or_commit_id);
// The head of the branch; an error when it does not exist.
boost::asio::awaitable<Result<std::string>> resolve_branch(GitRepo& repo, std::string branch);

// The metadata files at a commit (`reference` names it in the error texts).
boost::asio::awaitable<Result<SnapshotVersionFileFirstGraph>> read_first_graph_at(GitRepo& repo,
                                                                                  std::string commit_id,
                                                                                  std::string reference);
boost::asio::awaitable<Result<SnapshotFileExtraAttrMap>> read_extra_attr_map_at(GitRepo& repo,
                                                                                std::string commit_id,
                                                                                std::string reference);
boost::asio::awaitable<Result<SnapshotFileLatestChangeCollectionStorage>> read_latest_change_at(
    GitRepo& repo, std::string commit_id, std::string reference);

// A file of a commit in one half, with its real path from `attrs`.
boost::asio::awaitable<Result<std::optional<SnapshotFileEntry>>> lookup_file_entry(GitRepo& repo,
                                                                                   std::string commit_id,
                                                                                   std::string relative_path,
                                                                                   bool is_disk,
                                                                                   SnapshotFileExtraAttrMap attrs);
// Every file of a commit in one half, in tree order, with the markers taken from the walk itself.
boost::asio::awaitable<Result<std::vector<SnapshotFileEntry>>> list_file_entries(GitRepo& repo,
                                                                                 std::string commit_id,
                                                                                 bool is_disk,
                                                                                 SnapshotFileExtraAttrMap attrs);
// The tree entry as a file entry of its half; nothing for entries outside the content folders.
std::optional<SnapshotFileEntry> to_file_entry(const GitTreeEntry& entry, const std::set<std::string>& markers,
                                               const SnapshotFileExtraAttrMap& attrs);

std::optional<std::string> real_path_of(const SnapshotFileExtraAttrMap& attrs, const std::string& relative_path);

}  // namespace corvo::snapshot::v2::detail
