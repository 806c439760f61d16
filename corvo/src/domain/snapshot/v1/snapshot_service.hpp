#pragma once
// The snapshot service: per chat session a numbered chain of versions in the agent database, one
// per chat message, with the file contents before and after each change as content files under a
// base folder (base / project id / chat session id / snapshot id / uuid). Content files a failed
// call wrote are removed again, and version folders are removed only after the rows that name
// them are gone for good. Ids that would not make a plain folder name are refused first.

#include "domain/snapshot/v1/snapshot_repository.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::snapshot {

class SnapshotService {
public:
    virtual ~SnapshotService() = default;
    virtual boost::asio::awaitable<SnapshotResult<CreateVersionResult>> create_new_version(std::string chat_session_id,
                                                                                          std::string project_id,
                                                                                          std::string message_id) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> update_snapshot(UpdateSnapshotRequest request) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> clean_up_snapshot(CleanUpSnapshot request) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> delete_snapshot_by_msg_ids(std::string project_id,
                                                                                  std::string chat_session_id,
                                                                                  std::vector<std::string> message_ids) = 0;
    virtual boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_check(SnapshotRevertInfo request) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> revert(SnapshotRevertInfo request) = 0;
    virtual boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_internal(SnapshotRevertInfo request,
                                                                                        bool execute_revert) = 0;
    virtual boost::asio::awaitable<SnapshotResult<SnapshotReviewResult>> review(SnapshotFileReview request) = 0;
    virtual boost::asio::awaitable<SnapshotResult<std::unordered_map<std::string, std::string>>>
    get_snapshot_id_by_message_ids(std::vector<std::string> message_ids, std::string project_id,
                                   std::string chat_session_id) = 0;
    virtual boost::asio::awaitable<SnapshotResult<std::vector<DiffFileInfo>>> get_file_list(
        SnapshotFileListInfo request) = 0;
    virtual boost::asio::awaitable<LastSnapshotFiles> get_last_snapshot_files(std::string chat_session_id) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> filter_duplicate_snapshot_file(std::string chat_session_id,
                                                                                       bool sensitive) = 0;
    virtual boost::asio::awaitable<SnapshotResult<void>> update_snapshot_file(std::optional<std::string> content,
                                                                            std::string project_id,
                                                                            std::string chat_session_id,
                                                                            SnapshotFileInfo file) = 0;
    // Copies the version and file rows `legacy` has not handed over yet into `target`: the
    // versions first; no file row is copied when that fails.
    virtual boost::asio::awaitable<SnapshotResult<void>> import_legacy_snapshot_data(dal::AgentDbConnection legacy,
                                                                                   dal::AgentDbConnection target) = 0;
    virtual void format_revert_result(const SnapshotRevertResult& result) const = 0;
};

class SnapshotServiceImpl final : public SnapshotService {
public:
    // `content_root` is the base folder of the content files. With `removals` the version folders
    // a call's commit left unnamed are removed in a task of that set, after the call returned;
    // without, before it returns.
    SnapshotServiceImpl(dal::AgentDbConnection db, std::filesystem::path content_root,
                        std::shared_ptr<const SnapshotRepository> snapshots = std::make_shared<SnapshotRepository>(),
                        std::shared_ptr<const SnapshotFileRepository> files = std::make_shared<SnapshotFileRepository>(),
                        std::shared_ptr<base::TaskSet> removals = nullptr);

    boost::asio::awaitable<SnapshotResult<CreateVersionResult>> create_new_version(std::string chat_session_id,
                                                                                  std::string project_id,
                                                                                  std::string message_id) override;
    boost::asio::awaitable<SnapshotResult<void>> update_snapshot(UpdateSnapshotRequest request) override;
    boost::asio::awaitable<SnapshotResult<void>> clean_up_snapshot(CleanUpSnapshot request) override;
    boost::asio::awaitable<SnapshotResult<void>> delete_snapshot_by_msg_ids(std::string project_id,
                                                                          std::string chat_session_id,
                                                                          std::vector<std::string> message_ids) override;
    boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_check(SnapshotRevertInfo request) override;
    boost::asio::awaitable<SnapshotResult<void>> revert(SnapshotRevertInfo request) override;
    boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_internal(SnapshotRevertInfo request,
                                                                                bool execute_revert) override;
    boost::asio::awaitable<SnapshotResult<SnapshotReviewResult>> review(SnapshotFileReview request) override;
    boost::asio::awaitable<SnapshotResult<std::unordered_map<std::string, std::string>>> get_snapshot_id_by_message_ids(
        std::vector<std::string> message_ids, std::string project_id, std::string chat_session_id) override;
    boost::asio::awaitable<SnapshotResult<std::vector<DiffFileInfo>>> get_file_list(SnapshotFileListInfo request) override;
    boost::asio::awaitable<LastSnapshotFiles> get_last_snapshot_files(std::string chat_session_id) override;
    boost::asio::awaitable<SnapshotResult<void>> filter_duplicate_snapshot_file(std::string chat_session_id,
                                                                               bool sensitive) override;
    boost::asio::awaitable<SnapshotResult<void>> update_snapshot_file(std::optional<std::string> content,
                                                                    std::string project_id, std::string chat_session_id,
                                                                    SnapshotFileInfo file) override;
    boost::asio::awaitable<SnapshotResult<void>> import_legacy_snapshot_data(dal::AgentDbConnection legacy,
                                                                           dal::AgentDbConnection target) override;
    void format_revert_result(const SnapshotRevertResult& result) const override;

private:
    boost::asio::awaitable<void> remove_folders(std::vector<SnapshotRef> refs) const;
    static boost::asio::awaitable<void> remove_folders_now(std::filesystem::path root, std::vector<SnapshotRef> refs);

    dal::AgentDbConnection db_;
    std::filesystem::path root_;
    std::shared_ptr<const SnapshotRepository> snapshots_;
    std::shared_ptr<const SnapshotFileRepository> files_;
    std::shared_ptr<base::TaskSet> removals_;
};

// Why an id cannot name a content folder (empty, ".", "..", a path separator or NUL); nothing when
// it can.
std::optional<std::string> invalid_folder_id(std::string_view id);

}  // namespace corvo::snapshot
