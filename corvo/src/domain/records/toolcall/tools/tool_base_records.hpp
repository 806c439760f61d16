#pragma once
// The one reader of tool parameter and result records from JSON (by member name, or an array of
// the members in order; unknown members ignored), and the records whose readers belong to the tool
// base module.

#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

// The record, or InvalidParams "deserialize params error: " + the reader's text.
template <class T>
std::expected<T, ToolcallError> deserialize_tool_params(const boost::json::value& value) {
    auto r = json::from_value<T>(value);
    if (!r) return std::unexpected(ToolcallError::invalid_params("deserialize params error: " + r.error().message));
    return std::move(*r);
}

struct NoNeedExecuteParams {
    std::string argument;
    std::string origin_tool_name;
};
CORVO_JSON_RECORD(NoNeedExecuteParams, (), (argument, origin_tool_name))

struct ResponseToUserParams {
    std::string summary;
};
CORVO_JSON_RECORD(ResponseToUserParams, (), (summary))

struct FinishParams {
    std::string summary;
};
CORVO_JSON_RECORD(FinishParams, (), (summary))

struct FileSearchParams {
    std::string file_pattern;
    std::optional<std::string> dir_path;
};
CORVO_JSON_RECORD(FileSearchParams, (), (file_pattern, dir_path))

struct SupabaseGetTablesParams {
    std::string schema;
    std::vector<std::string> tables;
};
CORVO_JSON_RECORD(SupabaseGetTablesParams, (), (schema, tables))

struct RunMcpServiceParams {
    std::string server_name;
    std::string tool_name;
    boost::json::value args;
};
CORVO_JSON_RECORD(RunMcpServiceParams, (), (server_name, tool_name, args))

struct EditFileRenameParams {
    std::string file_path;
    std::string rename_file_path;
};
CORVO_JSON_RECORD(EditFileRenameParams, (), (file_path, rename_file_path))

struct RunAgentParams {
    std::string agent_id;
    std::optional<boost::json::value> args;
};
CORVO_JSON_RECORD(RunAgentParams, (), (agent_id, args))

struct ViewFolderParams {
    std::string dir_path;
    std::optional<std::uint64_t> max_depth;
};
CORVO_JSON_RECORD(ViewFolderParams, (), (dir_path, max_depth))

// A line field left out reads as -1: not given.
struct ViewFileParams {
    std::string file_path;
    std::int32_t start_line = -1;
    std::int32_t end_line = -1;
    std::int32_t start_line_one_indexed = -1;
    std::int32_t end_line_one_indexed_inclusive = -1;
    std::int32_t end_line_one_indexed = -1;
    bool read_entire_file = false;
};
CORVO_JSON_RECORD(ViewFileParams, (),
                  (file_path, start_line, end_line, start_line_one_indexed, end_line_one_indexed_inclusive,
                   end_line_one_indexed, read_entire_file))
inline constexpr std::string_view view_file_params_defaulted[] = {
    "start_line", "end_line", "start_line_one_indexed", "end_line_one_indexed_inclusive", "end_line_one_indexed",
    "read_entire_file"};
constexpr json::RecordOptions corvo_json_options(const ViewFileParams*) {
    return {.defaulted = view_file_params_defaulted, .short_array_at_field = true};
}

struct ViewFilesParams {
    std::vector<ViewFileParams> files;
};
CORVO_JSON_RECORD(ViewFilesParams, (), (files))

struct EditFileUpdateContent {
    std::string old_str;
    std::string new_str;
};
CORVO_JSON_RECORD(EditFileUpdateContent, (), (old_str, new_str))

struct EditFileUpdateParams {
    std::string file_path;
    std::vector<EditFileUpdateContent> replace_blocks;
};
CORVO_JSON_RECORD(EditFileUpdateParams, (), (file_path, replace_blocks))

struct ShowDiffContent {
    std::string old_str;
    std::string new_str;
};
CORVO_JSON_RECORD(ShowDiffContent, (), (old_str, new_str))

struct ShowDiffParams {
    std::string file_path;
    std::vector<ShowDiffContent> replace_blocks;
    std::optional<std::string> instruction;
};
CORVO_JSON_RECORD(ShowDiffParams, (), (file_path, replace_blocks, instruction))
constexpr json::RecordOptions corvo_json_options(const ShowDiffParams*) { return {.null_for_absent = true}; }

struct ShowDiffFcParams {
    std::string file_path;
    std::string old_str;
    std::string new_str;
    std::optional<std::string> instruction;
};
CORVO_JSON_RECORD(ShowDiffFcParams, (), (file_path, old_str, new_str, instruction))
constexpr json::RecordOptions corvo_json_options(const ShowDiffFcParams*) { return {.null_for_absent = true}; }

struct EditFileFastApplyParams {
    std::string file_path;
    std::string content;
    std::string instruction;
    std::optional<std::string> code_language;
};
CORVO_JSON_RECORD(EditFileFastApplyParams, (), (file_path, content, instruction, code_language))

// The 6-field change of the option file data.
struct OptionFileToolcallDataChange {
    std::string file_path;
    std::optional<std::string> rename_file_path;
    framework::tool::FileAction file_action = framework::tool::FileAction::modified;
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
    std::optional<framework::tool::FileToolcallDataChangeDiffInfo> diff_info;
};
CORVO_JSON_RECORD(OptionFileToolcallDataChange, (),
                  (file_path, rename_file_path, file_action, old_content, new_content, diff_info))

// Both members may be absent or null.
struct OptionFileToolcallData {
    std::optional<std::vector<OptionFileToolcallDataChange>> changes;
    std::optional<bool> can_show_diff;
};
CORVO_JSON_RECORD(OptionFileToolcallData, (), (changes, can_show_diff))

// The IDE's terminal run result as the summaries read it: every member optional.
struct TerminalRunResultView {
    std::optional<boost::json::value> terminal_id;
    std::optional<std::string> command_id;
    std::optional<std::int64_t> pid;
    std::optional<std::string> stdout_text;
    std::optional<std::string> status;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> terminal_mode;
    std::optional<boost::json::value> terminal_cursor;
    std::optional<std::string> cwd;
    std::optional<std::string> shell_type;
    std::optional<std::string> command;
    std::optional<std::string> sandbox_trace_file;
    std::optional<std::string> tool_call_result_file_path;
};
CORVO_JSON_RECORD(TerminalRunResultView, (),
                  (terminal_id, command_id, pid, stdout_text, status, exit_code, terminal_mode, terminal_cursor, cwd,
                   shell_type, command, sandbox_trace_file, tool_call_result_file_path))
inline constexpr json::Rename terminal_run_result_view_renames[] = {{"stdout_text", "stdout"}};
constexpr json::RecordOptions corvo_json_options(const TerminalRunResultView*) {
    return {.naming = json::Naming::camel_case, .renames = terminal_run_result_view_renames};
}


}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::NoNeedExecuteParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ResponseToUserParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FinishParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FileSearchParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SupabaseGetTablesParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::RunMcpServiceParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::EditFileRenameParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::RunAgentParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ViewFolderParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ViewFilesParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ViewFileParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::EditFileUpdateContent);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::EditFileUpdateParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ShowDiffContent);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ShowDiffParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ShowDiffFcParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::EditFileFastApplyParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::OptionFileToolcallDataChange);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::OptionFileToolcallData);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::TerminalRunResultView);
