#pragma once
// The agent snapshot service over the git store and the database chain. Writers of a session's
// chain (version at start and end of a turn, updates, reverts, a tool call's rollback, the removal
// of the session's folder) hold the chain's lock around their git work; readers take none.

#include "domain/chat_message/chat_message_repository.hpp"
#include "domain/chat_session/chat_session_repository.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/snapshot/v1/snapshot_service.hpp"

#include "corvo/base/task_set.hpp"
#include "corvo/snapshot/v2/paths.hpp"
#include "corvo/snapshot/v2/service.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::snapshot {

// What the service reads of a project: its workspace kind ("single_root", ...) and its folder.
struct ProjectFolder {
    std::string workspace_status;
    std::optional<std::string> absolute_path;
};

class ProjectFolders {
public:
    virtual ~ProjectFolders() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<ProjectFolder>, std::string>> find_by_project_id(
        std::string project_id) = 0;
};

// What the service asks the IDE.
class SnapshotIde {
public:
    virtual ~SnapshotIde() = default;
    // Whether the workspace's file system tells letter case apart.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> file_path_sensitive(chat::AgentContext context) = 0;
    // One result per path, in order: the text, none for a missing file, or the read's error.
    virtual boost::asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>> read_files(
        chat::AgentContext context, std::vector<std::string> paths) = 0;
    // The dynamic configuration's kestoApp.snapshotCleanUp.enable.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> clean_up_enabled(chat::AgentContext context) = 0;
};

// Over the IDE commands of the request's connection and the dynamic configuration cache.
class IdeSnapshotCommands final : public SnapshotIde {
public:
    boost::asio::awaitable<std::expected<bool, std::string>> file_path_sensitive(chat::AgentContext context) override;
    boost::asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>> read_files(
        chat::AgentContext context, std::vector<std::string> paths) override;
    boost::asio::awaitable<std::expected<bool, std::string>> clean_up_enabled(chat::AgentContext context) override;
};

// The store's changed files as file-list entries, in order, all dated `at`: contents absent read
// as empty, created_by "v2", the action from which contents are present.
std::vector<DiffFileInfo> convert_v2_diffs_to_file_infos(std::vector<v2::FileDiff> diffs, std::chrono::sys_seconds at);

// The removals of sessions' folders: owned here, ended at shutdown.
base::TaskSet& snapshot_clean_up_tasks();

struct AgentSnapshotComponents {
    std::shared_ptr<SnapshotService> v1;
    std::shared_ptr<v2::SnapshotService> v2;
    std::shared_ptr<ProjectFolders> projects;
    std::shared_ptr<chat_session::ChatSessionRepository> sessions;
    std::shared_ptr<chat_message::ChatMessageRepository> messages;
    std::shared_ptr<chat_turn::ChatTurnService> turns;
    std::shared_ptr<multi_root_path::MultiRootPathService> roots;
    std::shared_ptr<SnapshotIde> ide;
    // The snapshot file store's base folder: <base>/<session id>/v2, older <base>/<project id>/v2.
    std::filesystem::path base_folder;
    // Owns the folder removals; snapshot_clean_up_tasks() when absent.
    base::TaskSet* removals = nullptr;
};

class AgentSnapshotServiceImpl final : public AgentSnapshotService {
public:
    explicit AgentSnapshotServiceImpl(AgentSnapshotComponents components);

    AgentSnapshotResult<CreateVersionResult> create_new_version(chat::AgentContext context, std::string chat_session_id,
                                                                std::string project_id,
                                                                std::string message_id) override;
    boost::asio::awaitable<void> chat_turn_finish(chat::AgentContext context, std::string chat_session_id,
                                                  std::string project_id, std::string message_id) override;
    AgentSnapshotResult<void> update_snapshot(chat::AgentContext context, UpdateSnapshotRequest request) override;
    AgentSnapshotResult<void> clean_up_snapshot(CleanUpSnapshot request) override;
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext context, std::string project_id,
                                                      std::string chat_session_id, std::string message_id,
                                                      std::string toolcall_id) override;
    AgentSnapshotResult<SnapshotRevertResult> revert_check(chat::AgentContext context,
                                                           SnapshotRevertInfo request) override;
    AgentSnapshotResult<SnapshotRevertResult> revert(chat::AgentContext context, SnapshotRevertInfo request) override;
    AgentSnapshotResult<SnapshotRevertResult> revert_internal(chat::AgentContext context, SnapshotRevertInfo request,
                                                              bool execute_revert) override;
    AgentSnapshotResult<SnapshotReviewResult> review(SnapshotFileReview request) override;
    AgentSnapshotResult<std::map<std::string, std::string>> get_snapshot_id_by_message_ids(
        std::vector<std::string> message_ids, std::string project_id, std::string chat_session_id) override;
    AgentSnapshotResult<std::vector<DiffFileInfo>> get_file_list(chat::AgentContext context,
                                                                 SnapshotFileListInfo request) override;
    AgentSnapshotResult<void> delete_snapshot_by_msg_ids(std::string chat_session_id,
                                                         std::vector<std::string> message_ids,
                                                         std::string project_id) override;
    AgentSnapshotResult<std::vector<FileDiff>> get_message_ai_edit_file_diff_list(
        std::string project_id, std::string session_id, std::string message_id,
        std::optional<std::vector<std::string>> toolcall_ids) override;
    AgentSnapshotResult<std::vector<AiTouchedFile>> get_session_ai_touched_files(
        std::string project_id, std::string session_id, std::optional<std::string> current_message_id,
        std::uint32_t max_turns, std::uint32_t max_files) override;
    boost::asio::awaitable<bool> clean_up_switch(chat::AgentContext context) override;
    boost::asio::awaitable<void> clean_up_snapshot_v2(std::vector<std::string> session_ids) override;
    AgentSnapshotResult<std::vector<std::string>> get_session_ids_with_snapshot(
        chat::AgentContext context, std::string project_id, std::vector<std::string> session_ids) override;
    std::optional<std::filesystem::path> snapshot_base_directory() const override { return c_.base_folder; }

    // The helpers the operations share.
    boost::asio::awaitable<std::optional<std::string>> get_project_id_by_session_id(std::string session_id);
    boost::asio::awaitable<std::optional<std::string>> get_valid_absolute_path_by_project_id(std::string project_id);
    // A stored path back to an absolute one (see v2::resolve_relative_path); none when it cannot be.
    boost::asio::awaitable<std::optional<std::string>> resolve_real_path(std::string relative_path,
                                                                         std::optional<std::string> workspace_folder);
    boost::asio::awaitable<std::vector<v2::MultiRootPath>> get_all_multi_root_paths();
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
    get_first_revertible_user_message_id(std::string session_id);
    boost::asio::awaitable<bool> is_double_write(chat::AgentContext context, std::string storage_id,
                                                 std::string chat_session_id,
                                                 std::optional<std::string> first_revertible_user_message_id);

private:
    boost::asio::awaitable<void> create_new_version_v2(chat::AgentContext context, std::string project_id,
                                                       std::string chat_session_id, std::string message_id,
                                                       std::optional<std::string> first_revertible_user_message_id);
    boost::asio::awaitable<v2::Result<std::vector<v2::FilePatch>>> get_file_diffs_refresh_patches(
        std::string storage_id, std::string chain_id, std::optional<std::string> workspace_folder, bool sensitive);
    boost::asio::awaitable<std::expected<void, AgentSnapshotError>> create_new_version_v1(chat::AgentContext context,
                                                                                          std::string project_id,
                                                                                          std::string chat_session_id,
                                                                                          std::string message_id);
    boost::asio::awaitable<bool> sensitive(chat::AgentContext context, const char* failure_prefix);
    boost::asio::awaitable<void> clean_up_snapshot_repo(std::string session_id);

    AgentSnapshotComponents c_;
};

}  // namespace corvo::snapshot
