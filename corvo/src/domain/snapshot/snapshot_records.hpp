#pragma once
// Records of the snapshot service: the rows of the tables `snapshot` and `snapshot_file`, the
// requests and results of the service's operations, and the review states the rows store.

#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::snapshot {

// Stored as "pending", "accepted", "rejected", "accepted_all", "rejected_all".
enum class ChangeState { pending, accepted, rejected, accepted_all, rejected_all };
// Stored as "chat" and "builder".
enum class SnapshotMode { chat, builder };

std::string_view change_state_text(ChangeState state);
// Any text other than the five stored ones reads as pending.
ChangeState change_state_from_text(std::string_view text);
// "Pending", "Accepted", ...
std::string_view change_state_debug(ChangeState state);
std::string_view snapshot_mode_text(SnapshotMode mode);
// "chat" reads as chat, anything else as builder.
SnapshotMode snapshot_mode_from_text(std::string_view text);

// One `snapshot` row: one version of a chat session's chain.
struct Snapshot {
    std::string snapshot_id;
    std::string chat_session_id;
    std::string project_id;
    std::string chat_message_id;
    std::int32_t version = 0;
    std::int32_t last_version = 0;
    std::optional<util::UtcDateTime> created_at;
    std::optional<util::UtcDateTime> updated_at;
    std::optional<util::UtcDateTime> deleted_at;
    bool is_archived = false;
    std::optional<SnapshotMode> mode;
    bool migrated = false;
    ChangeState state = ChangeState::pending;
};

// One `snapshot_file` row: one file of a version, its contents named by content paths.
struct SnapshotFile {
    std::int32_t id = 0;
    std::string snapshot_id;
    std::string file_path;
    std::string pre_content_path;
    std::string current_content_path;
    std::string new_content_path;
    std::string created_by;
    std::string file_action;
    ChangeState change_type = ChangeState::pending;
    std::optional<util::UtcDateTime> created_at;
    std::optional<util::UtcDateTime> updated_at;
    std::optional<util::UtcDateTime> deleted_at;
    std::int32_t applied = 0;
    std::optional<SnapshotMode> mode;
    bool migrated = false;
};

// One `staging` row: a file change of a session not yet in a version.
struct Staging {
    std::string staging_id;
    std::string chat_session_id;
    std::string project_id;
    std::string file_path;
    std::string file_action;
    std::string new_content_path;
    std::string current_content_path;
    std::string created_by;
    ChangeState state = ChangeState::pending;
    std::optional<util::UtcDateTime> created_at;
    std::optional<util::UtcDateTime> updated_at;
    std::optional<util::UtcDateTime> deleted_at;
};

// A version's content folder: base folder / project id / chat session id / snapshot id.
struct SnapshotRef {
    std::string project_id;
    std::string chat_session_id;
    std::string snapshot_id;
    bool operator==(const SnapshotRef&) const = default;
};

struct CreateVersionResult {
    std::string snapshot_id;
    util::UtcDateTime created_at;
};
CORVO_JSON_RECORD(CreateVersionResult, (), (snapshot_id, created_at))

struct SnapshotRevertInfo {
    std::string project_id;
    std::string chat_session_id;
    std::string target_message_id;
};

struct SnapshotFileReview {
    std::string project_id;
    std::string chat_session_id;
    std::string file_path;
};

// One file under review: what the workspace holds now and what the agent's change makes of it.
struct SnapshotReviewResult {
    std::string file_path;
    std::string current_content;
    std::string new_content;
    std::string file_action;
};
CORVO_JSON_RECORD(SnapshotReviewResult, (), (file_path, current_content, new_content, file_action))

struct SnapshotFileListInfo {
    std::string project_id;
    std::string chat_session_id;
};

struct CleanUpSnapshot {
    std::string project_id;
    std::string active_chat_session_id;
};

struct DiffFileInfo {
    std::string file_path;
    std::string current_content;
    std::string new_content;
    std::string created_by;
    std::string file_action;
    std::optional<util::UtcDateTime> updated_at;
    bool operator==(const DiffFileInfo&) const = default;
};
CORVO_JSON_RECORD(DiffFileInfo, (), (file_path, current_content, new_content, created_by, file_action, updated_at))

struct SnapshotDiffData {
    std::vector<DiffFileInfo> file_infos;
};
CORVO_JSON_RECORD(SnapshotDiffData, (), (file_infos))

// What caused an update: the agent's own change or one of the user's review decisions.
enum class ActionType { AutoGenerate, AcceptAll, RejectAll, Accept, Reject };
BOOST_DESCRIBE_ENUM(ActionType, AutoGenerate, AcceptAll, RejectAll, Accept, Reject)
std::string_view action_type_name(ActionType action);
ChangeState change_state_of(ActionType action);

struct UpdateSnapshotRequest {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    ActionType action_type = ActionType::AutoGenerate;
    SnapshotDiffData snapshot_diff_data;
    // The tool call that made the changes; none for a review decision of the user.
    std::optional<std::string> toolcall_id;
    // Renames: the positions of a "deleted" entry and of the "added" entry it became.
    std::optional<std::vector<std::pair<std::size_t, std::size_t>>> rename_parts;
};

// One file of a version together with its contents.
struct SnapshotFileInfo {
    std::string snapshot_id;
    std::string file_path;
    std::string file_action;
    std::string pre_content_path;
    std::string current_content_path;
    std::string new_content_path;
    std::string pre_content;
    std::string current_content;
    std::string new_content;
    std::string created_by;
    std::optional<util::UtcDateTime> created_at;
    std::int32_t applied = 0;
    ChangeState change_type = ChangeState::pending;
};

struct LastSnapshotFiles {
    std::string chat_session_id;
    std::vector<SnapshotFileInfo> files;
    std::optional<Snapshot> snapshot;
};

struct DiffRevertFileInfo {
    std::string file_path;
    std::string target_current_content;
    std::string target_new_content;
    std::string current_content;
    std::string file_action;
    std::string target_file_action;
    std::optional<bool> is_v2;
};
CORVO_JSON_RECORD(DiffRevertFileInfo, (),
                  (file_path, target_current_content, target_new_content, current_content, file_action,
                   target_file_action, is_v2))

struct SnapshotRevertResult {
    std::string current_snapshot_id;
    std::string target_snapshot_id;
    std::string project_id;
    std::string chat_session_id;
    std::string target_message_id;
    std::vector<DiffRevertFileInfo> diff_file_infos;
};
CORVO_JSON_RECORD(SnapshotRevertResult, (),
                  (current_snapshot_id, target_snapshot_id, project_id, chat_session_id, target_message_id,
                   diff_file_infos))

}  // namespace corvo::snapshot

CORVO_JSON_RECORD_EXTERN(corvo::snapshot::CreateVersionResult);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::SnapshotReviewResult);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::DiffFileInfo);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::SnapshotDiffData);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::DiffRevertFileInfo);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::SnapshotRevertResult);
