#pragma once
// The render context of a turn (`Context`): what the IDE and the context gatherers attached to the
// user's message, and the records only it carries (the editor, terminal, browser, log, diagnostic,
// document and media records). A turn stores it with its context; prompts are rendered from it.
// Every key is written in declaration order, absent values as null.

#include "domain/records/context/editor_records.hpp"
#include "domain/records/context/prompt_context_records.hpp"
#include "domain/records/context/prompt_variable_records.hpp"
#include "domain/records/context/text_pair.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::context {

// A range of lines of the current editor. Named "Range" in error texts; `context::Range` is the
// editor's position range.
struct LineRange {
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool operator==(const LineRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(LineRange, (), (start_line, end_line))
constexpr std::string_view corvo_json_name(const LineRange*) { return "Range"; }

// The editor that has the focus.
struct CodeCurrentEditor {
    std::string file_path;
    std::string content;
    std::int32_t cursor_line = 0;
    LineRange select_range;
    LineRange visible_range;
    std::vector<RefInfo> ref_classes;
    std::vector<RefInfo> ref_types;
    bool operator==(const CodeCurrentEditor&) const = default;
};
CORVO_JSON_RECORD(CodeCurrentEditor, (),
                  (file_path, content, cursor_line, select_range, visible_range, ref_classes, ref_types))

struct TerminalSelection {
    std::string command;
    std::vector<std::string> selection_lines;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool operator==(const TerminalSelection&) const = default;
};
CORVO_JSON_RECORD(TerminalSelection, (), (command, selection_lines, start_line, end_line))

// An element the user picked in a browser view.
struct BrowserCodeVariable {
    std::optional<CodeVariable> source_code;
    std::string tag_name;
    std::string outer_html;
    std::map<std::string, std::string> computed_style;
    bool operator==(const BrowserCodeVariable&) const = default;
};
CORVO_JSON_RECORD(BrowserCodeVariable, (), (source_code, tag_name, outer_html, computed_style))
constexpr json::RecordOptions corvo_json_options(const BrowserCodeVariable*) { return {.null_for_absent = true}; }

struct LogMessageItem {
    std::string level;
    std::string message;
    bool operator==(const LogMessageItem&) const = default;
};
CORVO_JSON_RECORD(LogMessageItem, (), (level, message))

// Log output the user attached.
struct LogMessageVariable {
    std::string source;
    std::vector<LogMessageItem> messages;
    std::optional<std::map<std::string, std::string>> extra;
    bool operator==(const LogMessageVariable&) const = default;
};
CORVO_JSON_RECORD(LogMessageVariable, (), (source, messages, extra))
constexpr json::RecordOptions corvo_json_options(const LogMessageVariable*) { return {.null_for_absent = true}; }

// An attached document and the document set it comes from.
struct ExternalDocument {
    std::string title;
    std::string url;
    std::string content;
    DocumentSet related_doc;
    bool operator==(const ExternalDocument&) const = default;
};
CORVO_JSON_RECORD(ExternalDocument, (), (title, url, content, related_doc))

// The workspace's Python environment.
struct PythonEnv {
    std::optional<bool> is_virtual;
    std::optional<std::string> env_name;
    std::string env_path;
    std::optional<std::string> env_type;
    bool operator==(const PythonEnv&) const = default;
};
CORVO_JSON_RECORD(PythonEnv, (), (is_virtual, env_name, env_path, env_type))
constexpr json::RecordOptions corvo_json_options(const PythonEnv*) { return {.null_for_absent = true}; }

struct CodeLanguageEnvironment {
    std::optional<PythonEnv> python;
    bool operator==(const CodeLanguageEnvironment&) const = default;
};
CORVO_JSON_RECORD(CodeLanguageEnvironment, (), (python))
constexpr json::RecordOptions corvo_json_options(const CodeLanguageEnvironment*) {
    return {.null_for_absent = true};
}

// A linter diagnostic as the IDE reports it. Its related information is keyed in camelCase.
struct Diagnostic {
    framework::tool::EditorRange range;
    std::string message;
    std::uint64_t severity = 0;
    std::optional<std::string> source;
    std::optional<std::vector<DiagnosticRelatedInformation>> related_information;
    std::optional<std::string> uri;
    bool operator==(const Diagnostic&) const = default;
};
CORVO_JSON_RECORD(Diagnostic, (), (range, message, severity, source, related_information, uri))
inline constexpr json::Rename diagnostic_renames[] = {{"related_information", "relatedInformation"}};
constexpr json::RecordOptions corvo_json_options(const Diagnostic*) {
    return {.null_for_absent = true, .renames = diagnostic_renames};
}

// A slash command already expanded for the turn.
struct ResolvedSlashCommandDTO {
    std::string name;
    std::string command_type;
    std::optional<std::string> full_content;
    bool operator==(const ResolvedSlashCommandDTO&) const = default;
};
CORVO_JSON_RECORD(ResolvedSlashCommandDTO, (), (name, command_type, full_content))
constexpr json::RecordOptions corvo_json_options(const ResolvedSlashCommandDTO*) {
    return {.null_for_absent = true};
}

// The paths of deleted and updated files.
struct FilesChangesSummary {
    std::vector<std::string> delete_files_summary;
    std::vector<std::string> update_files_summary;
    bool operator==(const FilesChangesSummary&) const = default;
};
CORVO_JSON_RECORD(FilesChangesSummary, (), (delete_files_summary, update_files_summary))

struct FileChangeInfo {
    std::string file_path;
    std::optional<std::string> content_snippet;
    bool operator==(const FileChangeInfo&) const = default;
};
CORVO_JSON_RECORD(FileChangeInfo, (), (file_path, content_snippet))
constexpr json::RecordOptions corvo_json_options(const FileChangeInfo*) { return {.null_for_absent = true}; }

// The deleted paths and snippets of the updated files.
struct FilesChangesContext {
    std::vector<std::string> delete_files_summary;
    std::vector<FileChangeInfo> update_files_summary;
    bool operator==(const FilesChangesContext&) const = default;
};
CORVO_JSON_RECORD(FilesChangesContext, (), (delete_files_summary, update_files_summary))

// An image or other medium attached to a message.
struct Multimedia {
    std::string resource_type;
    std::string data;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string resource_id;
    bool use_cache = false;
    bool operator==(const Multimedia&) const = default;
};
CORVO_JSON_RECORD(Multimedia, (), (resource_type, data, width, height, resource_id, use_cache))

// The render context of a turn. The six lists without `optional` are required when read and may
// be empty; `hash_` keys hold what the user mentioned with a "#".
struct Context {
    std::optional<CodeCurrentEditor> current_file;
    std::vector<FileVariable> hash_files;
    std::vector<Variable> hash_codes;
    std::optional<std::vector<std::string>> hash_folder_paths;
    std::optional<std::vector<BrowserCodeVariable>> hash_code_browser_selections;
    std::optional<std::vector<LogMessageVariable>> hash_log_messages;
    std::vector<Variable> workspace_contexts;
    std::vector<CodeVariable> selected_code_snippets;
    std::vector<TerminalSelection> terminal_selections;
    std::optional<std::vector<UserInteractionContext>> user_interaction_contexts;
    std::vector<ExternalDocument> document_contexts;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<CodeLanguageEnvironment> code_language_environment;
    std::optional<FilesChangesSummary> file_changes_summary;
    std::optional<FilesChangesContext> file_changes_context;
    std::optional<bool> lint_error_flag;
    std::optional<std::vector<Diagnostic>> lint_errors;
    std::optional<std::vector<std::string>> hash_rule_file_paths;
    std::optional<std::vector<TextPair>> updated_rule_files;
    std::optional<std::vector<ResolvedSlashCommandDTO>> resolved_slash_commands;
    bool operator==(const Context&) const = default;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(Context);
};
CORVO_JSON_RECORD(Context, (),
                  (current_file, hash_files, hash_codes, hash_folder_paths, hash_code_browser_selections,
                   hash_log_messages, workspace_contexts, selected_code_snippets, terminal_selections,
                   user_interaction_contexts, document_contexts, search_reference_data, code_language_environment,
                   file_changes_summary, file_changes_context, lint_error_flag, lint_errors, hash_rule_file_paths,
                   updated_rule_files, resolved_slash_commands))
constexpr json::RecordOptions corvo_json_options(const Context*) { return {.null_for_absent = true}; }

}  // namespace corvo::context

CORVO_JSON_RECORD_EXTERN(corvo::context::CodeCurrentEditor);
CORVO_JSON_RECORD_EXTERN(corvo::context::TerminalSelection);
CORVO_JSON_RECORD_EXTERN(corvo::context::BrowserCodeVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::LogMessageVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::ExternalDocument);
CORVO_JSON_RECORD_EXTERN(corvo::context::PythonEnv);
CORVO_JSON_RECORD_EXTERN(corvo::context::CodeLanguageEnvironment);
CORVO_JSON_RECORD_EXTERN(corvo::context::Diagnostic);
CORVO_JSON_RECORD_EXTERN(corvo::context::ResolvedSlashCommandDTO);
CORVO_JSON_RECORD_EXTERN(corvo::context::FilesChangesSummary);
CORVO_JSON_RECORD_EXTERN(corvo::context::FileChangeInfo);
CORVO_JSON_RECORD_EXTERN(corvo::context::FilesChangesContext);
CORVO_JSON_RECORD_EXTERN(corvo::context::Multimedia);
CORVO_JSON_RECORD_EXTERN(corvo::context::Context);
