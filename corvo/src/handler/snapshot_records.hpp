#pragma once
// The request records of the "snapshot" service, as the IDE sends them. Three of them refuse keys
// they do not know (the error names the key and lists theirs); the others skip such keys. The
// ruled texts must not be empty.

#include "domain/snapshot/snapshot_records.hpp"
#include "handler/validate.hpp"

#include "corvo/base/json_codec.hpp"

#include <array>
#include <span>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::handler::snapshot_args {

struct ValidateCreateNewVersionArgs {
    std::string chat_session_id;
    std::string project_id;
    std::string message_id;
};
CORVO_JSON_RECORD(ValidateCreateNewVersionArgs, (), (chat_session_id, project_id, message_id))

struct UpdateSnapshotArgs {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    std::optional<snapshot::SnapshotDiffData> snapshot_diff_data;
    std::optional<snapshot::ActionType> action_type;
};
CORVO_JSON_RECORD(UpdateSnapshotArgs, (), (project_id, chat_session_id, message_id, snapshot_diff_data, action_type))

struct CleanUpSnapshotArgs {
    std::string project_id;
    std::string active_chat_session_id;
};
CORVO_JSON_RECORD(CleanUpSnapshotArgs, (), (project_id, active_chat_session_id))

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

// The keys of the records that refuse others, in declaration order.
inline constexpr std::array<std::string_view, 3> create_new_version_keys = {"chat_session_id", "project_id",
                                                                            "message_id"};
inline constexpr std::array<std::string_view, 5> update_snapshot_keys = {
    "project_id", "chat_session_id", "message_id", "snapshot_diff_data", "action_type"};
inline constexpr std::array<std::string_view, 2> clean_up_snapshot_keys = {"project_id", "active_chat_session_id"};

void corvo_validate_fields(const ValidateCreateNewVersionArgs& a, FieldErrors& e);
void corvo_validate_fields(const UpdateSnapshotArgs& a, FieldErrors& e);
void corvo_validate_fields(const CleanUpSnapshotArgs& a, FieldErrors& e);
void corvo_validate_fields(const SnapshotRevertArgs& a, FieldErrors& e);
void corvo_validate_fields(const SnapshotFileReviewArgs& a, FieldErrors& e);
void corvo_validate_fields(const GetSnapshotIdByMessageIdsArgs& a, FieldErrors& e);
void corvo_validate_fields(const GetFileListArgs& a, FieldErrors& e);

// The first key of an object among the data that is not one of `keys`.
std::optional<std::string> unknown_key(const bj::value& data, std::span<const std::string_view> keys);

// validate_dto of a record that refuses keys it does not know.
template <class T, std::size_t N>
std::expected<T, ErrorResponse> validate_strict_dto(const bj::value& data, const std::array<std::string_view, N>& keys) {
    if (auto key = unknown_key(data, keys))
        return std::unexpected(ErrorResponse{
            1010001, "Validate data failed, invalid json: unknown field `" + *key + "`, expected " + json::one_of(keys), {}});
    return validate_dto<T>(data);
}

}  // namespace corvo::handler::snapshot_args
