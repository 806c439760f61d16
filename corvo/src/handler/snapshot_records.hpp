#pragma once
// The request records of the "snapshot" service, as the IDE sends them. Three of them refuse keys
// they do not know (the codec's error names the key and lists theirs); the others skip such keys.
// The ruled texts must not be empty.

#include "domain/snapshot/snapshot_records.hpp"
#include "handler/validate.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::handler::snapshot_args {

struct ValidateCreateNewVersionArgs {
    std::string chat_session_id;
    std::string project_id;
    std::string message_id;
};
CORVO_JSON_RECORD(ValidateCreateNewVersionArgs, (), (chat_session_id, project_id, message_id))
constexpr json::RecordOptions corvo_json_options(const ValidateCreateNewVersionArgs*) { return {.refuse_unknown = true}; }

struct UpdateSnapshotArgs {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    std::optional<snapshot::SnapshotDiffData> snapshot_diff_data;
    std::optional<snapshot::ActionType> action_type;
};
CORVO_JSON_RECORD(UpdateSnapshotArgs, (), (project_id, chat_session_id, message_id, snapshot_diff_data, action_type))
constexpr json::RecordOptions corvo_json_options(const UpdateSnapshotArgs*) { return {.refuse_unknown = true}; }

struct CleanUpSnapshotArgs {
    std::string project_id;
    std::string active_chat_session_id;
};
CORVO_JSON_RECORD(CleanUpSnapshotArgs, (), (project_id, active_chat_session_id))
constexpr json::RecordOptions corvo_json_options(const CleanUpSnapshotArgs*) { return {.refuse_unknown = true}; }

struct SnapshotRevertArgs {
    std::string project_id;
    std::string chat_session_id;
    std::string target_message_id;
};
CORVO_JSON_RECORD(SnapshotRevertArgs, (), (project_id, chat_session_id, target_message_id))

struct SnapshotFileReviewArgs {
    std::string project_id;
    std::string chat_session_id;
    std::string file_path;
};
CORVO_JSON_RECORD(SnapshotFileReviewArgs, (), (project_id, chat_session_id, file_path))

struct GetSnapshotIdByMessageIdsArgs {
    std::vector<std::string> message_ids;
    std::string project_id;
    std::string chat_session_id;
};
CORVO_JSON_RECORD(GetSnapshotIdByMessageIdsArgs, (), (message_ids, project_id, chat_session_id))

struct GetFileListArgs {
    std::string project_id;
    std::string chat_session_id;
};
CORVO_JSON_RECORD(GetFileListArgs, (), (project_id, chat_session_id))

struct DeleteSnapshotArgs {
    std::string project_id;
    std::string chat_session_id;
    std::vector<std::string> chat_message_ids;
};
CORVO_JSON_RECORD(DeleteSnapshotArgs, (), (project_id, chat_session_id, chat_message_ids))

struct MessageAiEditFileDiffListArgs {
    std::string project_id;
    std::string session_id;
    std::string message_id;
    std::optional<std::vector<std::string>> toolcall_ids;
};
CORVO_JSON_RECORD(MessageAiEditFileDiffListArgs, (), (project_id, session_id, message_id, toolcall_ids))

struct SessionAiTouchedFilesArgs {
    std::string project_id;
    std::string session_id;
    std::optional<std::string> current_message_id;
    std::uint32_t max_turns = 20;
    std::uint32_t max_files = 30;
};
CORVO_JSON_RECORD(SessionAiTouchedFilesArgs, (), (project_id, session_id, current_message_id, max_turns, max_files))
inline constexpr std::string_view touched_files_defaulted[] = {"max_turns", "max_files"};
constexpr json::RecordOptions corvo_json_options(const SessionAiTouchedFilesArgs*) {
    return {.defaulted = touched_files_defaulted};
}

void corvo_validate_fields(const ValidateCreateNewVersionArgs& a, FieldErrors& e);
void corvo_validate_fields(const UpdateSnapshotArgs& a, FieldErrors& e);
void corvo_validate_fields(const CleanUpSnapshotArgs& a, FieldErrors& e);
void corvo_validate_fields(const SnapshotRevertArgs& a, FieldErrors& e);
void corvo_validate_fields(const SnapshotFileReviewArgs& a, FieldErrors& e);
void corvo_validate_fields(const GetSnapshotIdByMessageIdsArgs& a, FieldErrors& e);
void corvo_validate_fields(const GetFileListArgs& a, FieldErrors& e);

}  // namespace corvo::handler::snapshot_args
