#pragma once
// The store's repository object: finds, opens or creates the git repository of a chain under the
// store's folder (<root>/<id>/v2, an older chain possibly in its storage's shared repository),
// keeps the open repositories, hands out one lock per chain, and does the store's reads and
// writes: versions, rollback, entries, listings and changed-file calculations.
//
// Only writes create: a read of a chain that has no repository answers as for a chain that does
// not exist. Storage and chain ids become folder and branch names, so ids that are empty, ".",
// "..", hold "/", "\" or NUL, or make no valid reference name are refused before anything is
// touched.

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/snapshot/v2/git_repo.hpp"
#include "corvo/snapshot/v2/metadata.hpp"
#include "corvo/snapshot/v2/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvo::snapshot::v2 {

// Writers of one chain hold its lock (write()) around their sequence of store calls.
using ChainMutex = base::RwLockCore;

// Why an id cannot name a repository folder or a branch; nothing when it can.
std::optional<std::string> invalid_id_reason(std::string_view id);

class SnapshotRepository {
public:
    // `root` is the folder under which the repositories lie (the snapshot file store's base folder).
    explicit SnapshotRepository(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Creates the chain (its branch and chain-start tag on the empty commit) when it does not exist.
    boost::asio::awaitable<Result<void>> switch_snapshot_chain(std::string storage_id, std::string chain_id);
    // The same lock for the same chain id, for the life of the object.
    std::shared_ptr<ChainMutex> get_snapshot_chain_mutex(const std::string& chain_id);

    // The one writer: a new commit with the patches, the metadata files updated, and the tag.
    boost::asio::awaitable<Result<void>> snapshot_create_version(std::string storage_id, std::string chain_id,
                                                                 VersionCommitInfo info,
                                                                 std::vector<FilePatch> patches,
                                                                 std::vector<LatestChangeCollectionRequest> collections,
                                                                 std::optional<std::string> clear_before,
                                                                 bool record_in_graph);
    // Whether the tagged version is a recorded version of the chain's graph.
    boost::asio::awaitable<Result<bool>> check_tag_in_graph(std::string storage_id, std::string chain_id, std::string tag);

    // Moves the chain back to the parent of its head when the head is that version.
    boost::asio::awaitable<Result<void>> snapshot_rollback_version(std::string storage_id, std::string chain_id,
                                                                   std::string tag_or_commit_id);
    // Makes any version the chain's head. With `tag_left_head`, the head it leaves is tagged so
    // first: a reset to that tag undoes the move.
    boost::asio::awaitable<Result<void>> reset_snapshot_version(std::string storage_id, std::string chain_id,
                                                                std::string version_tag_or_id,
                                                                std::optional<std::string> tag_left_head = std::nullopt);

    // Every file of a version in one half, in tree order (no reference: the chain's head).
    boost::asio::awaitable<Result<std::vector<SnapshotFileEntry>>> snapshot_list_file_entries(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id, bool is_disk);
    boost::asio::awaitable<Result<std::optional<SnapshotFileEntry>>> snapshot_lookup_file_entry(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id,
        std::string relative_path, bool is_disk);
    boost::asio::awaitable<Result<Bytes>> snapshot_get_file_content(std::string storage_id, std::string chain_id,
                                                                     std::string blob_id);
    // The bytes of several blobs, in the order given, read in one go.
    boost::asio::awaitable<Result<std::vector<Bytes>>> snapshot_get_file_contents(std::string storage_id,
                                                                                  std::string chain_id,
                                                                                  std::vector<std::string> blob_ids);
    // The entry and, when the file exists there, its bytes.
    boost::asio::awaitable<Result<std::optional<std::pair<SnapshotFileEntry, std::optional<Bytes>>>>>
    snapshot_lookup_file_entry_content(std::string storage_id, std::string chain_id,
                                       std::optional<std::string> tag_or_commit_id, std::string relative_path,
                                       bool is_disk);

    // The files changed since `version`, each as it was at that version.
    boost::asio::awaitable<Result<std::vector<OriginFileEntry>>> calculate_changed_file_origin_entries(
        std::string storage_id, std::string chain_id, std::string version,
        std::optional<std::string> latest_tag_or_commit_id);
    // The files with a base entry between two versions, each in its newest disk state of the range.
    boost::asio::awaitable<Result<std::vector<SnapshotFileEntry>>> calculate_changed_file_latest_entries(
        std::string storage_id, std::string chain_id, std::optional<std::string> start_tag_or_commit_id,
        std::optional<std::string> end_tag_or_commit_id);
    // The same from a latest-change collection.
    boost::asio::awaitable<Result<std::vector<SnapshotFileEntry>>> calculate_changed_file_latest_entries_by_collection(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id,
        std::string collection_name, std::string before_moment_tag);

    boost::asio::awaitable<Result<std::optional<std::string>>> resolve_tag_parent(std::string storage_id,
                                                                                  std::string chain_id, std::string tag);
    boost::asio::awaitable<Result<std::optional<std::string>>> resolve_tag(std::string storage_id, std::string chain_id,
                                                                           std::string tag);
    boost::asio::awaitable<Result<std::string>> resolve_chain(std::string storage_id, std::string chain_id);
    boost::asio::awaitable<Result<std::chrono::sys_seconds>> commit_time(std::string storage_id, std::string chain_id,
                                                                         std::string commit_id);
    // The ids whose folder <root>/<id>/v2 exists, in the given order.
    std::vector<std::string> filter_ids_with_v2_repo(const std::vector<std::string>& ids) const;
    // The ids whose <root>/<id>/v2 is a folder (a link to one counts), sorted byte-wise, each once;
    // refused ids are left out. Never fails.
    std::vector<std::string> filter_ids_with_v2_folder(const std::vector<std::string>& ids) const;

    // The metadata files of a version (no reference: the chain's head).
    boost::asio::awaitable<Result<SnapshotVersionFileFirstGraph>> get_version_file_first_graph(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id, bool resolve_now);
    boost::asio::awaitable<Result<SnapshotFileExtraAttrMap>> get_file_extra_attr_map(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id);
    boost::asio::awaitable<Result<SnapshotFileLatestChangeCollectionStorage>> get_file_latest_change_collection_storage(
        std::string storage_id, std::string chain_id, std::optional<std::string> tag_or_commit_id);

    // The chain's repository. With `create`, a missing one is created and made ready; without, a
    // missing or unready one is an error that names it.
    boost::asio::awaitable<Result<std::shared_ptr<GitRepo>>> get_git_repo(std::string storage_id,
                                                                          std::string chain_id,
                                                                          bool create = false);

private:
    boost::asio::awaitable<std::shared_ptr<GitRepo>> get_valid_cached_repo(std::string key);
    boost::asio::awaitable<Result<std::pair<std::shared_ptr<GitRepo>, bool>>> open_or_create(
        std::filesystem::path folder, bool create);
    void cache(const std::string& key, std::shared_ptr<GitRepo> repo);
    boost::asio::awaitable<Result<std::shared_ptr<GitRepo>>> open_folder(std::filesystem::path folder);

    std::filesystem::path root_;
    mutable std::shared_mutex cache_m_;
    std::map<std::string, std::shared_ptr<GitRepo>, std::less<>> cache_;
    std::mutex opened_m_;
    std::set<std::string, std::less<>> opened_;  // folders opened once: their stale locks are gone
    std::mutex chain_locks_m_;
    std::map<std::string, std::shared_ptr<ChainMutex>, std::less<>> chain_locks_;
};

}  // namespace corvo::snapshot::v2
