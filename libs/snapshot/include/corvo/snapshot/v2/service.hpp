/*
 * Gives callers an abstract class for working with snapshot chains, and one implementation that
 * runs on a shared SnapshotRepository. Callers name versions by VersionId while the repository
 * takes tags or commit ids, so to_tag is the link between the two. Answers arrive as a Result
 * inside an awaitable, and an optional within the Result keeps "nothing there" apart from a failed
 * call. A writer fetches the chain's lock first and holds it across its checks and its writes,
 * because a check is worth nothing once another writer has moved the head.
 */
#pragma once
// The one interface through which the rest of the system uses the snapshot store: chains (a
// project id as storage id, a chat session id as chain id), versions named by VersionId, and the
// diffs and origin files of a chain. No operation takes a chain's lock: writers hold the lock from
// get_snapshot_chain_mutex around their sequence of calls.

#include "corvo/snapshot/v2/records.hpp"
#include "corvo/snapshot/v2/repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::snapshot::v2 {

// The awaitable operations take ids and lists by value because an asio coroutine does not start
// until it is awaited or spawned; a reference to a caller's temporary could be dead by then. The
// mutex getter and the folder filter finish before they return, so references are enough there.
class SnapshotService {
public:
    // Virtual so that deleting an implementation through a SnapshotService pointer runs its own
    // destructor and gives up its share of the repository.
    virtual ~SnapshotService() = default;

    // Whether the chain was started (its chain-start tag exists).
    virtual boost::asio::awaitable<Result<bool>> check_chain_exist(std::string storage_id, std::string chain_id) = 0;
    // Hands the lock out without taking it. The repository keys its locks by chain id alone, so
    // the same chain id under two storage ids means one lock. A sequence such as check_chain_empty
    // followed by create_version needs the lock held over both calls.
    virtual std::shared_ptr<ChainMutex> get_snapshot_chain_mutex(const std::string& chain_id) = 0;
    // True for a chain never started or still at its start.
    virtual boost::asio::awaitable<Result<bool>> check_chain_empty(std::string storage_id, std::string chain_id) = 0;
    // The ids that have a repository folder, in the given order.
    virtual std::vector<std::string> filter_ids_with_v2_repo(const std::vector<std::string>& ids) = 0;
    // A UserOperation carries no id and its tag is built from the time now, so it cannot name a
    // version made earlier. The other kinds give the same tag each time: BeforeChatTurn with "m1"
    // is "before-chat-turn-m1". update_snapshot asks this for changes made outside a tool call and
    // skips them when the answer is false.
    virtual boost::asio::awaitable<Result<bool>> check_version_in_chain(std::string storage_id, std::string chain_id,
                                                                        VersionId version_id) = 0;
    virtual boost::asio::awaitable<Result<void>> ensure_snapshot_chain_exist(std::string storage_id,
                                                                             std::string chain_id) = 0;
    // `clear_before`, a BeforeChatTurn, drops the versions before its parent from the version graph.
    virtual boost::asio::awaitable<Result<void>> create_version(std::string storage_id, std::string chain_id,
                                                                VersionId version_id,
                                                                std::vector<FilePatch> file_patches,
                                                                std::optional<VersionId> clear_before) = 0;
    // In the repository, a rollback moves the chain only when its head is the named version, and
    // then by one step, to the parent. Going to a version further back is a reset instead.
    virtual boost::asio::awaitable<Result<void>> rollback_version(std::string storage_id, std::string chain_id,
                                                                  VersionId version_id) = 0;
    // The list has one commit time for all its diffs, in whole seconds. The field starts at the
    // Unix epoch, so that value can also mean that no time was set.
    virtual boost::asio::awaitable<Result<StageDiffList>> list_stage_diffs(std::string storage_id, std::string chain_id,
                                                                           std::optional<VersionId> version_id) = 0;
    // Has three outcomes that callers must tell apart: an error, no diff for the path, and a diff
    // whose before_content may itself be missing. The rename pass of update_snapshot takes a
    // different branch for each. The path has to be in stored form, so lower-cased when the file
    // system ignores letter case.
    virtual boost::asio::awaitable<Result<std::optional<FileDiff>>> get_stage_diff(std::string storage_id,
                                                                                   std::string chain_id,
                                                                                   std::string relative_path) = 0;
    // The two ids together name one version: message "m1" and tool call "t1" give the tag
    // "toolcall-m1-t1". The tool call id alone does not identify it.
    virtual boost::asio::awaitable<Result<std::vector<FileDiff>>> list_toolcall_diffs(std::string storage_id,
                                                                                      std::string chain_id,
                                                                                      std::string message_id,
                                                                                      std::string toolcall_id) = 0;
    // An OriginFile without content is not the same as one with zero bytes, which is an existing
    // empty file. Test the optional, not the size.
    virtual boost::asio::awaitable<Result<std::vector<OriginFile>>> list_version_origin_files(
        std::string storage_id, std::string chain_id, VersionId version_id) = 0;
    // Both first tag the head they leave ("revert-from-" + message id + "-" + Unix ms), so that a
    // reset to that tag undoes the revert.
    virtual boost::asio::awaitable<Result<void>> revert_to_version(std::string storage_id, std::string chain_id,
                                                                   VersionId version_id) = 0;
    virtual boost::asio::awaitable<Result<void>> revert_to_version_parent(std::string storage_id, std::string chain_id,
                                                                          VersionId version_id) = 0;
    virtual boost::asio::awaitable<Result<std::vector<FileDiff>>> list_chat_turn_diffs(std::string storage_id,
                                                                                       std::string chain_id,
                                                                                       std::string message_id,
                                                                                       bool only_toolcall) = 0;
    virtual boost::asio::awaitable<Result<bool>> check_version_exists(std::string storage_id, std::string chain_id,
                                                                      VersionId version_id) = 0;
};

// Keeps no chain state of its own; its one data member is the repository, which holds the open git
// repositories and the lock map. Writers exclude each other only if their services share one
// repository object, since two repository objects have separate lock maps.
class SnapshotServiceImpl final : public SnapshotService {
public:
    // Explicit, so that a repository pointer is not silently converted into a service.
    explicit SnapshotServiceImpl(std::shared_ptr<SnapshotRepository> repository);

    boost::asio::awaitable<Result<bool>> check_chain_exist(std::string storage_id, std::string chain_id) override;
    std::shared_ptr<ChainMutex> get_snapshot_chain_mutex(const std::string& chain_id) override;
    boost::asio::awaitable<Result<bool>> check_chain_empty(std::string storage_id, std::string chain_id) override;
    std::vector<std::string> filter_ids_with_v2_repo(const std::vector<std::string>& ids) override;
    boost::asio::awaitable<Result<bool>> check_version_in_chain(std::string storage_id, std::string chain_id,
                                                                VersionId version_id) override;
    boost::asio::awaitable<Result<void>> ensure_snapshot_chain_exist(std::string storage_id,
                                                                     std::string chain_id) override;
    boost::asio::awaitable<Result<void>> create_version(std::string storage_id, std::string chain_id,
                                                        VersionId version_id, std::vector<FilePatch> file_patches,
                                                        std::optional<VersionId> clear_before) override;
    boost::asio::awaitable<Result<void>> rollback_version(std::string storage_id, std::string chain_id,
                                                          VersionId version_id) override;
    boost::asio::awaitable<Result<StageDiffList>> list_stage_diffs(std::string storage_id, std::string chain_id,
                                                                   std::optional<VersionId> version_id) override;
    boost::asio::awaitable<Result<std::optional<FileDiff>>> get_stage_diff(std::string storage_id, std::string chain_id,
                                                                           std::string relative_path) override;
    boost::asio::awaitable<Result<std::vector<FileDiff>>> list_toolcall_diffs(std::string storage_id,
                                                                              std::string chain_id,
                                                                              std::string message_id,
                                                                              std::string toolcall_id) override;
    boost::asio::awaitable<Result<std::vector<OriginFile>>> list_version_origin_files(
        std::string storage_id, std::string chain_id, VersionId version_id) override;
    boost::asio::awaitable<Result<void>> revert_to_version(std::string storage_id, std::string chain_id,
                                                           VersionId version_id) override;
    boost::asio::awaitable<Result<void>> revert_to_version_parent(std::string storage_id, std::string chain_id,
                                                                  VersionId version_id) override;
    boost::asio::awaitable<Result<std::vector<FileDiff>>> list_chat_turn_diffs(std::string storage_id,
                                                                               std::string chain_id,
                                                                               std::string message_id,
                                                                               bool only_toolcall) override;
    boost::asio::awaitable<Result<bool>> check_version_exists(std::string storage_id, std::string chain_id,
                                                              VersionId version_id) override;

    // The tag a revert leaves on the head it moves from.
    static std::string revert_from_tag(const VersionId& version_id, std::chrono::system_clock::time_point at);

private:
    // One file on both sides of a comparison. Absence has two levels: no entry at all, or an entry
    // without a blob id, which records that the file does not exist in that version. The path is
    // kept apart from the entries because either of them may be missing.
    struct FilePair {
        std::string relative_path;
        std::optional<SnapshotFileEntry> before, after;
    };
    // The diffs of the pairs whose files differ, in order, with one read of all their contents.
    boost::asio::awaitable<Result<std::vector<FileDiff>>> diff_file_pairs(std::string storage_id,
                                                                          std::string chain_id,
                                                                          std::vector<FilePair> pairs);
    // The form for a single file, with the older side first: swapping the two entries would turn
    // an added file into a deleted one. The optional leaves room for a pair that yields no diff,
    // as distinct from a failed read.
    boost::asio::awaitable<Result<std::optional<FileDiff>>> diff_file_pair(std::string storage_id,
                                                                           std::string chain_id,
                                                                           std::string relative_path,
                                                                           std::optional<SnapshotFileEntry> before,
                                                                           std::optional<SnapshotFileEntry> after);

    // Shared ownership keeps the repository, and with it the chain locks it maps, alive for at
    // least as long as this service.
    std::shared_ptr<SnapshotRepository> repository_;
};

}  // namespace corvo::snapshot::v2
