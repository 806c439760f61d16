#pragma once
// The agent snapshot service: per chat session, versions of the files the agent touches, kept in
// the git store (every session) and in the database chain (while a session's first revertible
// message has a version there only). Its operations, their records and error, and the ports it
// reads the project's folder and the IDE's answers through.

#include "domain/common/service_error.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/snapshot/snapshot_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::snapshot {

// Every operation's failure. NotFound answers "snapshot not found"; the others their message.
struct AgentSnapshotError {
    enum class Kind { NotFound, InvalidData, System, SnapshotV2 } kind = Kind::System;
    std::string message;

    static AgentSnapshotError not_found() { return {Kind::NotFound, {}}; }
    static AgentSnapshotError system(std::string m) { return {Kind::System, std::move(m)}; }
    static AgentSnapshotError snapshot_v2(std::string m) { return {Kind::SnapshotV2, std::move(m)}; }
    // The database chain's error: not found loses its texts, invalid data keeps its message, every
    // other kind becomes System with the message.
    static AgentSnapshotError from_v1(const common::ServiceError& e);

    std::string text() const { return kind == Kind::NotFound ? std::string("snapshot not found") : message; }
    bool operator==(const AgentSnapshotError&) const = default;
};

template <class T>
using AgentSnapshotResult = boost::asio::awaitable<std::expected<T, AgentSnapshotError>>;

// One file the agent's tool calls changed in a session's recent turns, with its content after.
struct AiTouchedFile {
    std::string file_path;
    std::optional<std::string> after_content;
};
CORVO_JSON_RECORD(AiTouchedFile, (), (file_path, after_content))
constexpr json::RecordOptions corvo_json_options(const AiTouchedFile*) { return {.null_for_absent = true}; }

// One file the agent changed while answering a message, per tool call when asked so.
struct FileDiff {
    std::optional<std::string> toolcall_id;
    std::string file_path;
    std::string file_action;
    std::optional<std::string> before_content;
    std::optional<std::string> after_content;
};
CORVO_JSON_RECORD(FileDiff, (), (toolcall_id, file_path, file_action, before_content, after_content))
constexpr json::RecordOptions corvo_json_options(const FileDiff*) { return {.null_for_absent = true}; }

class AgentSnapshotService {
public:
    virtual ~AgentSnapshotService() = default;

    // The version of a user message when its turn starts.
    virtual AgentSnapshotResult<CreateVersionResult> create_new_version(chat::AgentContext context,
                                                                        std::string chat_session_id,
                                                                        std::string project_id,
                                                                        std::string message_id) = 0;
    // The version at a turn's end, under the user message that started it; logs its failures.
    virtual boost::asio::awaitable<void> chat_turn_finish(chat::AgentContext context, std::string chat_session_id,
                                                          std::string project_id, std::string message_id) = 0;
    // The changes of one tool call (a `toolcall_id`) or one review decision of the user.
    virtual AgentSnapshotResult<void> update_snapshot(chat::AgentContext context, UpdateSnapshotRequest request) = 0;
    virtual AgentSnapshotResult<void> clean_up_snapshot(CleanUpSnapshot request) = 0;
    // Drops one tool call's version while it is the newest; logs its failures.
    virtual boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext context, std::string project_id,
                                                              std::string chat_session_id, std::string message_id,
                                                              std::string toolcall_id) = 0;
    virtual AgentSnapshotResult<SnapshotRevertResult> revert_check(chat::AgentContext context,
                                                                   SnapshotRevertInfo request) = 0;
    virtual AgentSnapshotResult<SnapshotRevertResult> revert(chat::AgentContext context,
                                                             SnapshotRevertInfo request) = 0;
    virtual AgentSnapshotResult<SnapshotRevertResult> revert_internal(chat::AgentContext context,
                                                                      SnapshotRevertInfo request,
                                                                      bool execute_revert) = 0;
    virtual AgentSnapshotResult<SnapshotReviewResult> review(SnapshotFileReview request) = 0;
    virtual AgentSnapshotResult<std::map<std::string, std::string>> get_snapshot_id_by_message_ids(
        std::vector<std::string> message_ids, std::string project_id, std::string chat_session_id) = 0;
    virtual AgentSnapshotResult<std::vector<DiffFileInfo>> get_file_list(chat::AgentContext context,
                                                                         SnapshotFileListInfo request) = 0;
    virtual AgentSnapshotResult<void> delete_snapshot_by_msg_ids(std::string chat_session_id,
                                                                 std::vector<std::string> message_ids,
                                                                 std::string project_id) = 0;
    virtual AgentSnapshotResult<std::vector<FileDiff>> get_message_ai_edit_file_diff_list(
        std::string project_id, std::string session_id, std::string message_id,
        std::optional<std::vector<std::string>> toolcall_ids) = 0;
    virtual AgentSnapshotResult<std::vector<AiTouchedFile>> get_session_ai_touched_files(
        std::string project_id, std::string session_id, std::optional<std::string> current_message_id,
        std::uint32_t max_turns, std::uint32_t max_files) = 0;
    // Whether deleted sessions' folders are removed (the IDE's dynamic configuration; off by default).
    virtual boost::asio::awaitable<bool> clean_up_switch(chat::AgentContext context) = 0;
    // Starts the removal of those sessions' folders and returns.
    virtual boost::asio::awaitable<void> clean_up_snapshot_v2(std::vector<std::string> session_ids) = 0;
    virtual AgentSnapshotResult<std::vector<std::string>> get_session_ids_with_snapshot(
        chat::AgentContext context, std::string project_id, std::vector<std::string> session_ids) = 0;
    // The folder that holds the sessions' (and older projects') folders; none without a store.
    virtual std::optional<std::filesystem::path> snapshot_base_directory() const = 0;
};

// Records nothing and answers nothing: for programs and tests that run without snapshots.
// Reads answer not found (lists: empty), writes succeed.
class UnavailableAgentSnapshotService : public AgentSnapshotService {
public:
    AgentSnapshotResult<CreateVersionResult> create_new_version(chat::AgentContext, std::string, std::string,
                                                                std::string message_id) override;
    boost::asio::awaitable<void> chat_turn_finish(chat::AgentContext, std::string, std::string, std::string) override;
    AgentSnapshotResult<void> update_snapshot(chat::AgentContext, UpdateSnapshotRequest) override;
    AgentSnapshotResult<void> clean_up_snapshot(CleanUpSnapshot) override;
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string) override;
    AgentSnapshotResult<SnapshotRevertResult> revert_check(chat::AgentContext, SnapshotRevertInfo) override;
    AgentSnapshotResult<SnapshotRevertResult> revert(chat::AgentContext, SnapshotRevertInfo) override;
    AgentSnapshotResult<SnapshotRevertResult> revert_internal(chat::AgentContext, SnapshotRevertInfo, bool) override;
    AgentSnapshotResult<SnapshotReviewResult> review(SnapshotFileReview) override;
    AgentSnapshotResult<std::map<std::string, std::string>> get_snapshot_id_by_message_ids(std::vector<std::string>,
                                                                                        std::string,
                                                                                        std::string) override;
    AgentSnapshotResult<std::vector<DiffFileInfo>> get_file_list(chat::AgentContext, SnapshotFileListInfo) override;
    AgentSnapshotResult<void> delete_snapshot_by_msg_ids(std::string, std::vector<std::string>, std::string) override;
    AgentSnapshotResult<std::vector<FileDiff>> get_message_ai_edit_file_diff_list(
        std::string, std::string, std::string, std::optional<std::vector<std::string>>) override;
    AgentSnapshotResult<std::vector<AiTouchedFile>> get_session_ai_touched_files(std::string, std::string,
                                                                                 std::optional<std::string>,
                                                                                 std::uint32_t, std::uint32_t) override;
    boost::asio::awaitable<bool> clean_up_switch(chat::AgentContext) override;
    boost::asio::awaitable<void> clean_up_snapshot_v2(std::vector<std::string>) override;
    AgentSnapshotResult<std::vector<std::string>> get_session_ids_with_snapshot(chat::AgentContext, std::string,
                                                                                std::vector<std::string>) override;
    std::optional<std::filesystem::path> snapshot_base_directory() const override { return std::nullopt; }
};

}  // namespace corvo::snapshot

CORVO_JSON_RECORD_EXTERN(corvo::snapshot::AiTouchedFile);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::FileDiff);
