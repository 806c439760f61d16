#pragma once
// Parameter records of the snake_case tools that the v3 agents also call through the typed tool
// wrapper. Each is read from a JSON object by key (unknown keys ignored) or from an array of its
// values in order, and written back with its keys in declaration order.

#include "domain/records/chat/session_reply_records.hpp"
#include "framework/tool/typed_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct RunCommandParams {
    std::string command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> target_terminal;
    std::string command_type;  // empty when absent
    std::optional<std::string> cwd;
    std::optional<bool> blocking;
    std::optional<bool> is_blocking;
    std::optional<std::uint64_t> wait_ms_before_async;
    std::optional<std::uint64_t> timeout;
    bool operator==(const RunCommandParams&) const = default;
};
CORVO_JSON_RECORD(RunCommandParams, (),
                  (command, args, target_terminal, command_type, cwd, blocking, is_blocking, wait_ms_before_async,
                   timeout))
inline constexpr std::string_view run_command_defaulted[] = {"command_type"};
constexpr json::RecordOptions corvo_json_options(const RunCommandParams*) {
    return {.null_for_absent = true, .defaulted = run_command_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(RunCommandParams, "corvo::domain::toolcall::tools::run_command::RunCommandParams")

struct CheckCommandStatusParams {
    std::optional<std::string> command_id;
    std::optional<std::uint64_t> wait_ms_before_check;
    std::uint64_t output_character_count = 2000;
    std::string output_priority = "bottom";
    std::optional<std::uint64_t> skip_character_count;
    bool operator==(const CheckCommandStatusParams&) const = default;
};
CORVO_JSON_RECORD(CheckCommandStatusParams, (),
                  (command_id, wait_ms_before_check, output_character_count, output_priority, skip_character_count))
inline constexpr std::string_view check_command_status_defaulted[] = {"output_character_count", "output_priority"};
constexpr json::RecordOptions corvo_json_options(const CheckCommandStatusParams*) {
    return {.null_for_absent = true, .defaulted = check_command_status_defaulted, .short_array_at_field = true};
}

struct StopCommandParams {
    std::string command_id;
    bool operator==(const StopCommandParams&) const = default;
};
CORVO_JSON_RECORD(StopCommandParams, (), (command_id))
CORVO_TOOL_PARAMS(StopCommandParams, "corvo::domain::toolcall::tools::stop_command::StopCommandParams")

struct OpenPreviewParams {
    std::string preview_url;
    std::string command_id;  // empty when absent
    bool operator==(const OpenPreviewParams&) const = default;
};
CORVO_JSON_RECORD(OpenPreviewParams, (), (preview_url, command_id))
inline constexpr std::string_view open_preview_defaulted[] = {"command_id"};
constexpr json::RecordOptions corvo_json_options(const OpenPreviewParams*) {
    return {.defaulted = open_preview_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(OpenPreviewParams, "corvo::domain::toolcall::tools::open_preview::OpenPreviewParams")

// Written {"todos", "merge", "summary"}, absent values as null.
struct TodoWriteParams {
    std::vector<chat::TodoItem> todos;
    std::optional<bool> merge;
    std::optional<std::string> summary;
};
CORVO_JSON_RECORD(TodoWriteParams, (), (todos, merge, summary))
constexpr json::RecordOptions corvo_json_options(const TodoWriteParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(TodoWriteParams, "corvo::domain::toolcall::tools::todo_write::TodoWriteParams")

// Written with "need_continue_write" only when it is true.
struct WriteToFileParams {
    std::string file_path;
    std::string content;
    bool rewrite = false;
    bool need_continue_write = false;
    bool operator==(const WriteToFileParams&) const = default;
};
CORVO_JSON_RECORD(WriteToFileParams, (), (file_path, content, rewrite, need_continue_write))
inline constexpr std::string_view write_to_file_defaulted[] = {"rewrite", "need_continue_write"};
constexpr json::RecordOptions corvo_json_options(const WriteToFileParams*) {
    return {.defaulted = write_to_file_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(WriteToFileParams, "corvo::domain::toolcall::tools::write_to_file::WriteToFileParams")
boost::json::value corvo_tool_encode(const WriteToFileParams& params);

struct EditFileUpdateFcParams {
    std::string file_path;
    std::string old_str;
    std::string new_str;
    bool operator==(const EditFileUpdateFcParams&) const = default;
};
CORVO_JSON_RECORD(EditFileUpdateFcParams, (), (file_path, old_str, new_str))
CORVO_TOOL_PARAMS(EditFileUpdateFcParams,
                  "corvo::domain::toolcall::tools::edit_file_update_fc::EditFileUpdateFcParams")

struct DeleteFileParams {
    std::vector<std::string> file_paths;
    bool operator==(const DeleteFileParams&) const = default;
};
CORVO_JSON_RECORD(DeleteFileParams, (), (file_paths))
CORVO_TOOL_PARAMS(DeleteFileParams, "corvo::domain::toolcall::tools::delete_file::DeleteFileParams")

struct ApplyPatchParams {
    std::optional<std::string> patch;
    std::optional<std::string> input;
    bool operator==(const ApplyPatchParams&) const = default;
};
CORVO_JSON_RECORD(ApplyPatchParams, (), (patch, input))
constexpr json::RecordOptions corvo_json_options(const ApplyPatchParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(ApplyPatchParams, "corvo::domain::toolcall::tools::apply_patch::ApplyPatchParams")

struct SearchCodebaseParams {
    std::string query;
    std::string information_request;
    std::vector<std::string> target_directories;
    bool operator==(const SearchCodebaseParams&) const = default;
};
CORVO_JSON_RECORD(SearchCodebaseParams, (), (query, information_request, target_directories))
inline constexpr std::string_view search_codebase_defaulted[] = {"query", "information_request", "target_directories"};
constexpr json::RecordOptions corvo_json_options(const SearchCodebaseParams*) {
    return {.defaulted = search_codebase_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(SearchCodebaseParams, "corvo::domain::toolcall::tools::search_codebase::SearchCodebaseParams")

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::RunCommandParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::CheckCommandStatusParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::StopCommandParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::OpenPreviewParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::TodoWriteParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::WriteToFileParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::EditFileUpdateFcParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ApplyPatchParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SearchCodebaseParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::DeleteFileParams);
