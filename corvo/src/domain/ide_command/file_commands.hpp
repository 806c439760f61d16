#pragma once
// The IDE commands that change files (create, write, delete, the streamed write), the workspace's
// file diff and the document reads (whole document, text of a range). Each goes through the
// tool-command wrapper with its default time-out.

#include "domain/ide_command/tool_command.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool/file_diff_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

inline constexpr std::string_view cmd_write_sse_file = "kesto.common.commands.tooling.writeSSEFile";
inline constexpr std::string_view cmd_get_file_diff = "kesto.common.commands.tooling.getFileDiff";
inline constexpr std::string_view cmd_get_text_by_range = "kesto.common.commands.tooling.getTextByRange";

// The chat turn and tool call a streamed write belongs to. A turn without a round counter sends
// "currentRound": null.
struct CallContext {
    std::string chat_model;
    std::string chat_type = "builder";
    std::string session_id;
    std::string message_id;
    std::optional<std::uint64_t> current_round;
    std::string call_id;
    bool has_folder = false;
    std::string apply_model_name;
};
CORVO_JSON_RECORD(CallContext, (), (chat_model, chat_type, session_id, message_id, current_round, call_id, has_folder,
                                    apply_model_name))
constexpr json::RecordOptions corvo_json_options(const CallContext*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

using framework::tool::EditorRange;

struct DocumentTextRangeParams {
    std::string file_path;
    EditorRange range;
};
CORVO_JSON_RECORD(DocumentTextRangeParams, (), (file_path, range))
constexpr json::RecordOptions corvo_json_options(const DocumentTextRangeParams*) {
    return {.naming = json::Naming::camel_case};
}

template <class T>
using ToolCommandReply = boost::asio::awaitable<std::expected<ToolCommandResponse<T>, IdeCommandError>>;
using FileChangeResult = boost::asio::awaitable<std::expected<void, IdeCommandError>>;

// "createFile" with "forceSave": true.
FileChangeResult invoke_create_file_command(chat::AgentContext context, std::string file_path, std::string content,
                                            bool allow_outside_workspace);
// "writeFile"; without a rename no "renameFilePath" is sent.
FileChangeResult invoke_write_file_command(chat::AgentContext context, WriteFileParams params);
// "deleteFile"; an empty list is sent as [] all the same.
FileChangeResult delete_files_command(chat::AgentContext context, std::vector<std::string> file_paths,
                                      bool allow_outside_workspace);
// "writeSSEFile" with "forceSave": true; the call context's session is the context's chat session.
FileChangeResult invoke_write_sse_file_command(chat::AgentContext context, CallContext call_context, std::string file_path,
                                               std::string content, std::string signal, bool allow_outside_workspace);

// "applyChatSnapshotPatch"; "renamedFromPath" is null without a rename, "openFile" is sent only when set.
struct ChatSnapshotPatch {
    std::string path;
    std::string original_content;
    std::string patch_content;
    std::string file_action;
    std::string message_id;
    std::optional<std::string> renamed_from_path;
    CallContext call_context;
    bool allow_outside_workspace = false;
    std::optional<bool> open_file;
};
FileChangeResult invoke_apply_chat_snapshot_patch_command(chat::AgentContext context, ChatSnapshotPatch patch);

// "getFileDiff" for the context's project: the IDE's whole reply, logged whatever the outcome.
ToolCommandReply<std::vector<AIFileDiffResult>> invoke_get_file_diff_command(chat::AgentContext context);

// "getDocumentByUri": none when the IDE has no such document.
ToolCommandReply<std::optional<GetDocumentByUriResponse>> invoke_get_document_by_uri_command(std::string file_path,
                                                                                            chat::AgentContext context);
// "getTextByRange": none when the reply carries no text.
ToolCommandReply<std::optional<std::string>> invoke_get_text_by_range_command(std::string file_path, EditorRange range,
                                                                             chat::AgentContext context);

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::CallContext);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::DocumentTextRangeParams);
