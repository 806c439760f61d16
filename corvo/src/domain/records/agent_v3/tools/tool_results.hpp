/*
 * Gives the results of the v3 agents' tools a struct and a JSON form. CORVO_JSON_RECORD lists the
 * members, and corvo_json_options overloads turn on null for absent values, camel case keys or a
 * renamed key for a single record. Larger results are built from smaller ones, some local and some
 * shared with the parameter, framework, search and chat records, and a nested record follows its
 * own options. The two results without members get hand-written codecs on a common base,
 * EmptyRecordCodec. The closing list declares the generated codecs extern.
 */
#pragma once
// The data records that the v3 agents' tools put into their ToolcallResult. Every key is always
// written, in declaration order, absent values as null, unless a record says otherwise.

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/toolcall/tools/search_matches.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

using framework::tool::ChangedFiles;
using framework::tool::EditorRange;
using framework::tool::FileToolcallData;
using framework::tool::FileToolcallDataChange;
using framework::tool::FileToolcallDataChangeDiffInfo;
using framework::tool::ToolcallResult;

// Has no optional member and so needs no options overload: both keys are written even when the
// strings are empty.
struct KnowledgeResult {
    std::string knowledge_path;
    std::string knowledge_detail;
    bool operator==(const KnowledgeResult&) const = default;
};
CORVO_JSON_RECORD(KnowledgeResult, (), (knowledge_path, knowledge_detail))

struct FinishDataPreview {
    std::string preview_url;
    bool operator==(const FinishDataPreview&) const = default;
};
CORVO_JSON_RECORD(FinishDataPreview, (), (preview_url))

struct SkillInfo {
    std::string skill_name;
    std::string folder_name;
    std::string description;
    std::string file_path;
    bool operator==(const SkillInfo&) const = default;
};
CORVO_JSON_RECORD(SkillInfo, (), (skill_name, folder_name, description, file_path))

struct ChangedSkills {
    // The list sits inside an object, so no skills is written as {"skills": []} and not as a bare
    // [].
    std::vector<SkillInfo> skills;
    bool operator==(const ChangedSkills&) const = default;
};
CORVO_JSON_RECORD(ChangedSkills, (), (skills))

struct FinishDataProducts {
    // Nothing in this record is optional: no previews gives [], and the three changed members are
    // written as objects even when empty.
    std::vector<FinishDataPreview> previews;
    ChangedFiles changed_docs;
    ChangedFiles changed_codes;
    ChangedSkills changed_skills;
    bool operator==(const FinishDataProducts&) const = default;
};
CORVO_JSON_RECORD(FinishDataProducts, (), (previews, changed_docs, changed_codes, changed_skills))

// What the Complete tool reports; products is written null when there are none.
struct FinishData {
    std::string summary;
    // nullopt means no products object at all. A present one with empty lists is a different
    // value, written as an object with its four keys.
    std::optional<FinishDataProducts> products;
    bool operator==(const FinishData&) const = default;
};
CORVO_JSON_RECORD(FinishData, (), (summary, products))
constexpr json::RecordOptions corvo_json_options(const FinishData*) { return {.null_for_absent = true}; }

struct AskUserQuestionResult {
    // Reuses the answer record of the parameters, whose own options apply: an absent custom_input
    // is left out of these items, not written null.
    std::vector<QuestionAnswer> answers;
    bool operator==(const AskUserQuestionResult&) const = default;
};
CORVO_JSON_RECORD(AskUserQuestionResult, (), (answers))

// Written {}.
struct CompactFakeResult {
    // With no members to compare, any two values are equal. There is no member list for
    // CORVO_JSON_RECORD either, so the Codec is specialized below.
    bool operator==(const CompactFakeResult&) const = default;
};

// Written {}.
struct NotifyUserResult {
    // A type of its own, though just as empty as CompactFakeResult, so its codec can name this
    // record in its errors.
    bool operator==(const NotifyUserResult&) const = default;
};

struct SkillResult {
    std::string skill_path;
    std::string skill_detail;
    std::string skill_type;
    bool operator==(const SkillResult&) const = default;
};
CORVO_JSON_RECORD(SkillResult, (), (skill_path, skill_detail, skill_type))

struct ReadResult {
    std::string content;
    bool operator==(const ReadResult&) const = default;
};
CORVO_JSON_RECORD(ReadResult, (), (content))

struct WriteResult {
    // Not stated is written null, which stays distinct from false.
    std::optional<bool> can_show_diff;
    std::vector<FileToolcallDataChange> changes;
    bool operator==(const WriteResult&) const = default;
};
// can_show_diff comes first here but last in EditResult and MultiEditResult. Reordering the list
// would change the written text and the positions of the array form.
CORVO_JSON_RECORD(WriteResult, (), (can_show_diff, changes))
constexpr json::RecordOptions corvo_json_options(const WriteResult*) { return {.null_for_absent = true}; }

struct EditDataChange {
    // Five strings in a row share one type, so a positional initializer in the wrong order still
    // compiles.
    std::string file_path;
    std::string old_content;
    std::string new_content;
    std::string old_string;
    std::string new_string;
    FileToolcallDataChangeDiffInfo diff_info;
    bool operator==(const EditDataChange&) const = default;
};
CORVO_JSON_RECORD(EditDataChange, (), (file_path, old_content, new_content, old_string, new_string, diff_info))

struct EditResult {
    // The two line numbers are optional independently of each other, so having the first does not
    // prove the second.
    std::optional<std::int32_t> replace_first_line;
    std::optional<std::int32_t> replace_last_line;
    // Held by value and not optional: an EditResult in which it was never filled still writes a
    // whole object with empty strings.
    EditDataChange edit_change;
    std::vector<FileToolcallDataChange> changes;
    std::optional<bool> can_show_diff;
    bool operator==(const EditResult&) const = default;
};
CORVO_JSON_RECORD(EditResult, (), (replace_first_line, replace_last_line, edit_change, changes, can_show_diff))
constexpr json::RecordOptions corvo_json_options(const EditResult*) { return {.null_for_absent = true}; }

struct MultiEditResult {
    std::string file_path;
    // The items are the parameter record itself, so replace_all is written here as false even
    // where the call left it out.
    std::vector<MultiEditItem> edits;
    std::vector<FileToolcallDataChange> changes;
    std::optional<bool> can_show_diff;
    bool operator==(const MultiEditResult&) const = default;
};
CORVO_JSON_RECORD(MultiEditResult, (), (file_path, edits, changes, can_show_diff))
constexpr json::RecordOptions corvo_json_options(const MultiEditResult*) { return {.null_for_absent = true}; }

struct LSResult {
    std::vector<std::string> files;
    bool reach_limit = false;
    bool operator==(const LSResult&) const = default;
};
// files precedes reach_limit here, the reverse of GlobResult.
CORVO_JSON_RECORD(LSResult, (), (files, reach_limit))

struct FileItem {
    std::string abs_path;
    // size and mtime have no absent state: left unset they are written as 0, whereas an unset
    // line_count is written null.
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::int64_t> line_count;
    bool operator==(const FileItem&) const = default;
};
CORVO_JSON_RECORD(FileItem, (), (abs_path, size, mtime, line_count))
constexpr json::RecordOptions corvo_json_options(const FileItem*) {
    // Camel case turns abs_path into "absPath" and line_count into "lineCount" and leaves one-word
    // names alone: {"absPath": "/a", "size": 10, "mtime": 5, "lineCount": null}.
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

// FileItem's camel case stays within the items; this record has no options, so its own key remains
// "reach_limit".
struct GlobResult {
    bool reach_limit = false;
    std::vector<FileItem> files;
    bool operator==(const GlobResult&) const = default;
};
CORVO_JSON_RECORD(GlobResult, (), (reach_limit, files))

using toolcall::SearchResultMatches;
using toolcall::SearchResultMatchesLine;

struct GrepResult {
    std::string content;
    std::vector<SearchResultMatches> results;
    std::uint64_t match_lines = 0;
    std::uint64_t match_files = 0;
    std::uint64_t match_occurrences = 0;
    // The one member that null_for_absent affects; empty results are written as [] and untouched
    // counters as 0.
    std::optional<std::string> output_mode;
    bool operator==(const GrepResult&) const = default;
};
CORVO_JSON_RECORD(GrepResult, (), (content, results, match_lines, match_files, match_occurrences, output_mode))
constexpr json::RecordOptions corvo_json_options(const GrepResult*) { return {.null_for_absent = true}; }

using ide_command::TerminalCommandStatus;

// A terminal command that was started or whose status was asked for.
struct RunCommandResult {
    std::uint64_t terminal_id = 0;
    std::string command_id;
    std::optional<std::uint64_t> pid;
    // Not called stdout, because the C standard library defines that name as a macro. The rename
    // below gives the JSON key its usual spelling.
    std::optional<std::string> std_out;
    // Has an initial value, so a record that is filled only in part still holds a defined status.
    TerminalCommandStatus status = TerminalCommandStatus::Init;
    // nullopt is not exit code 0: the first is written null, the second 0.
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> cwd;
    std::optional<std::string> send_to_command_status;
    std::optional<std::string> run_command_to_bg_reason;
    std::optional<std::string> shell_type;
    std::optional<std::string> command;
    std::optional<std::string> history_run_mode;
    std::optional<std::string> sandbox_status;
    std::optional<std::string> sandbox_trace_file;
    std::optional<std::string> sandbox_dry_run_log;
    std::optional<std::string> toolcall_output_path;
    bool operator==(const RunCommandResult&) const = default;
};
CORVO_JSON_RECORD(RunCommandResult, (),
                  (terminal_id, command_id, pid, std_out, status, exit_code, cwd, send_to_command_status,
                   run_command_to_bg_reason, shell_type, command, history_run_mode, sandbox_status,
                   sandbox_trace_file, sandbox_dry_run_log, toolcall_output_path))
inline constexpr json::Rename run_command_result_renames[] = {{"std_out", "stdout"}};
// Both options act on std_out: unset it gives "stdout": null, and with the text x it gives
// "stdout": "x".
constexpr json::RecordOptions corvo_json_options(const RunCommandResult*) {
    return {.null_for_absent = true, .renames = run_command_result_renames};
}

struct GetDiagnosticsResult {
    std::string content;
    bool operator==(const GetDiagnosticsResult&) const = default;
};
CORVO_JSON_RECORD(GetDiagnosticsResult, (), (content))

struct SearchCodebaseFile {
    std::string name;
    std::optional<std::string> file_path;
    std::optional<EditorRange> range;
    bool operator==(const SearchCodebaseFile&) const = default;
};
CORVO_JSON_RECORD(SearchCodebaseFile, (), (name, file_path, range))
constexpr json::RecordOptions corvo_json_options(const SearchCodebaseFile*) {
    // A file with only the name f is written as {"name": "f", "filePath": null, "range": null}.
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct SearchCodebaseResult {
    std::string result;
    std::vector<SearchCodebaseFile> files;
    bool operator==(const SearchCodebaseResult&) const = default;
};
CORVO_JSON_RECORD(SearchCodebaseResult, (), (result, files))

// What an MCP tool of the host's agent extensions answered.
struct RunAgentExtensionResponseData {
    // Takes any JSON value. A default-constructed boost::json::value is null, so content that was
    // never set is written like an answer of null.
    boost::json::value content;
    std::optional<bool> is_error;
    std::optional<std::string> history_run_mode;
    bool operator==(const RunAgentExtensionResponseData&) const = default;
};
CORVO_JSON_RECORD(RunAgentExtensionResponseData, (), (content, is_error, history_run_mode))
constexpr json::RecordOptions corvo_json_options(const RunAgentExtensionResponseData*) {
    // The keys become "isError" and "historyRunMode", whereas RunCommandResult writes its member
    // of the same name as "history_run_mode".
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

// Has no operator==, unlike the structs above, so == on two of these does not compile; compare
// their members instead.
struct TodoWriteResult {
    std::string result;
    chat::TodoList todo_list;
};
CORVO_JSON_RECORD(TodoWriteResult, (), (result, todo_list))

using WebFetchResult = web_search::SearchReferenceData;

}  // namespace corvo::agent_v3::tools

namespace corvo::json {

// A record without members: read from an object (its members ignored) or an empty array.
template <class Empty>
struct EmptyRecordCodec {
    // The caller passes the text for the type error, since the template has no spelling of Empty
    // at hand. {}, {"a": 1} and [] all give the same empty record.
    static Result<Empty> decode(const bj::value& v, DecodeContext& ctx, std::string_view expected) {
        // Needed because the type check below lets arrays through: [1, 2] fails here with "invalid
        // length 2, expected fewer elements in array". is_array() is tested first, so get_array()
        // runs only on an array.
        if (v.is_array() && !v.get_array().empty())
            return std::unexpected(ctx.error("invalid length " + std::to_string(v.get_array().size()) +
                                             ", expected fewer elements in array"));
        // Catches the remaining kinds, such as null, numbers and strings; an empty array passes.
        if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(ctx, v, expected));
        return Empty{};
    }
    // Gives an object in every case, so a record read from [] is written back as {}.
    static bj::value encode(const Empty&) { return bj::object{}; }
};

template <>
struct Codec<agent_v3::tools::CompactFakeResult> : EmptyRecordCodec<agent_v3::tools::CompactFakeResult> {
    // Hides the three-argument decode of the base and supplies the name for its errors, while
    // encode is inherited unchanged. The base must be named in the call, as a plain decode would
    // find this two-argument function.
    static Result<agent_v3::tools::CompactFakeResult> decode(const bj::value& v, DecodeContext& ctx) {
        return EmptyRecordCodec::decode(v, ctx, "struct CompactFakeResult");
    }
};

template <>
struct Codec<agent_v3::tools::NotifyUserResult> : EmptyRecordCodec<agent_v3::tools::NotifyUserResult> {
    // Accepts the same input as the CompactFakeResult codec; only the struct name in the type
    // error differs.
    static Result<agent_v3::tools::NotifyUserResult> decode(const bj::value& v, DecodeContext& ctx) {
        return EmptyRecordCodec::decode(v, ctx, "struct NotifyUserResult");
    }
};

}  // namespace corvo::json

// Each name here needs one matching instantiation in the program. CompactFakeResult and
// NotifyUserResult are not listed because their codecs are defined above, and WebFetchResult is
// just an alias of SearchReferenceData.
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::KnowledgeResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::FinishDataPreview);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::SkillInfo);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::ChangedSkills);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::FinishDataProducts);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::FinishData);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::AskUserQuestionResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::SkillResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::ReadResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WriteResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::EditDataChange);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::EditResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::MultiEditResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::LSResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::FileItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GlobResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GrepResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::RunCommandResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GetDiagnosticsResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::SearchCodebaseFile);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::SearchCodebaseResult);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::RunAgentExtensionResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::TodoWriteResult);
