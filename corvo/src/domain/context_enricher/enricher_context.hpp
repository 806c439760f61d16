#pragma once
// The request context of a turn as the enricher helpers read and bound it: the members of the
// turn's render context that they touch, under the render context's own names and types. The full
// record (all twenty members and their JSON forms) belongs to the chat turn records; when it is in
// place these declarations give way to it.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context_enricher {

struct CodeCurrentEditor {
    std::string file_path;
    std::string content;
    std::int32_t cursor_line = 0;  // 1-based
};

struct CodeVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string provider;
};

struct FileVariable {
    std::string file_path;
    std::optional<std::string> content;
};

struct TerminalSelection {
    std::string command;
    std::vector<std::string> selection_lines;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};

// A part of a prompt variable; only its content is read here.
struct VariablePart {
    std::string content;
};

// One prompt variable: the kind that is set names what it is. `folder` and `file` are never
// measured, so they are left out here.
struct Variable {
    std::optional<VariablePart> code_chunk;
    std::optional<VariablePart> text;
    std::optional<VariablePart> file_top_level;
    std::optional<VariablePart> class_;
    std::optional<VariablePart> class_top_level;
    std::optional<VariablePart> method;
    std::optional<VariablePart> embedding_chunk;
};

struct BrowserCodeVariable {
    std::optional<CodeVariable> source_code;
    std::string tag_name;
    std::string outer_html;
};

struct LogMessageItem {
    std::string level;
    std::string message;
};

struct LogMessageVariable {
    std::string source;
    std::vector<LogMessageItem> messages;
    std::optional<std::map<std::string, std::string>> extra;
};

struct SearchReference {
    std::string title;
    std::string link;
    std::vector<std::string> snippets;
    std::string content;
};

struct SearchReferenceData {
    std::vector<SearchReference> references;
};

struct ExternalDocument {
    std::string title;
    std::string url;
    std::string content;
};

// An IDE diagnostic, written as JSON under its own member names.
struct Diagnostic {
    boost::json::value range;
    std::string message;
    std::uint64_t severity = 0;
    std::optional<std::string> source;
    std::optional<boost::json::value> relatedInformation;  // NOLINT: the wire name
    std::optional<std::string> uri;
};
CORVO_JSON_RECORD(Diagnostic, (), (range, message, severity, source, relatedInformation, uri))
constexpr json::RecordOptions corvo_json_options(const Diagnostic*) { return {.null_for_absent = true}; }

struct FileChangeInfo {
    std::string file_path;
    std::optional<std::string> content_snippet;
};

struct FilesChangesContext {
    std::vector<std::string> delete_files_summary;
    std::vector<FileChangeInfo> update_files_summary;
};

struct Context {
    std::optional<CodeCurrentEditor> current_file;
    std::vector<FileVariable> hash_files;
    std::vector<Variable> hash_codes;
    std::optional<std::vector<BrowserCodeVariable>> hash_code_browser_selections;
    std::optional<std::vector<LogMessageVariable>> hash_log_messages;
    std::vector<CodeVariable> selected_code_snippets;
    std::vector<TerminalSelection> terminal_selections;
    std::vector<ExternalDocument> document_contexts;
    std::optional<SearchReferenceData> search_reference_data;
    std::optional<FilesChangesContext> file_changes_context;
    std::optional<std::vector<Diagnostic>> lint_errors;
};

}  // namespace corvo::context_enricher
