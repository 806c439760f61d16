#pragma once
// The records of the user-interaction retrieval: whether the graph serves a user outside a
// workspace, and the snippets relevant to what the user does.

#include "domain/ckg/ckg_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ckg {

struct IsCkgEnabledForNonWorkspaceScenarioRequest {
    std::string user_id;
};
CORVO_JSON_RECORD(IsCkgEnabledForNonWorkspaceScenarioRequest, (), (user_id))

struct IsCkgEnabledForNonWorkspaceScenarioResponse {
    bool is_enabled = false;
    std::string version;
    std::int32_t code = 0;
    std::optional<Error> error;
    bool operator==(const IsCkgEnabledForNonWorkspaceScenarioResponse&) const = default;
};
CORVO_JSON_RECORD(IsCkgEnabledForNonWorkspaceScenarioResponse, (), (is_enabled, version, code, error))
constexpr json::RecordOptions corvo_json_options(const IsCkgEnabledForNonWorkspaceScenarioResponse*) {
    return {.null_for_absent = true};
}

struct CkgLineRange {
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool operator==(const CkgLineRange&) const = default;
};
CORVO_JSON_RECORD(CkgLineRange, (), (start_line, end_line))

struct CurrentEditorInfo {
    std::string file_path;
    std::string project_id;
    std::int32_t cursor_line = 0;
    std::optional<CkgLineRange> select_code_range;
    std::string select_code_content;
    std::optional<CkgLineRange> visible_code_range;
    std::string visible_code_content;
    std::string user_file_content;
};
CORVO_JSON_RECORD(CurrentEditorInfo, (),
                  (file_path, project_id, cursor_line, select_code_range, select_code_content, visible_code_range,
                   visible_code_content, user_file_content))
constexpr json::RecordOptions corvo_json_options(const CurrentEditorInfo*) { return {.null_for_absent = true}; }

struct CkgCodeSnippet {
    std::string file_path;
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    std::string content;
};
CORVO_JSON_RECORD(CkgCodeSnippet, (), (file_path, start_line, end_line, content))

struct RetrieveRelevantSnippetRequest {
    std::string project_id;
    std::string user_query;
    bool workspace = false;
    std::vector<std::string> selected_folders;
    std::vector<std::string> selected_files;
    std::vector<CkgCodeSnippet> selected_codes;
    CurrentEditorInfo current_editor;
    std::string version;
    std::string user_id;
    std::string session_id;
};
CORVO_JSON_RECORD(RetrieveRelevantSnippetRequest, (),
                  (project_id, user_query, workspace, selected_folders, selected_files, selected_codes,
                   current_editor, version, user_id, session_id))

struct Snippet {
    std::string project_id;
    std::int32_t type = 0;
    std::string file_path;
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    std::string content;
    std::int32_t recall_type = 0;
    std::string ckg_entity_id;
};
CORVO_JSON_RECORD(Snippet, (), (project_id, type, file_path, start_line, end_line, content, recall_type, ckg_entity_id))

struct RetrieveRelevantSnippetResponse {
    std::vector<Snippet> snippets_by_workspace;
    std::vector<Snippet> snippets_by_folder;
    std::vector<Snippet> snippets_by_file;
    std::vector<Snippet> snippets_by_code;
    std::vector<Snippet> snippets_by_current_file;
    std::vector<Snippet> snippets_by_interaction;
    std::int32_t code = 0;
    std::string error;
};
CORVO_JSON_RECORD(RetrieveRelevantSnippetResponse, (),
                  (snippets_by_workspace, snippets_by_folder, snippets_by_file, snippets_by_code,
                   snippets_by_current_file, snippets_by_interaction, code, error))

}  // namespace corvo::ckg

CORVO_JSON_RECORD_EXTERN(corvo::ckg::IsCkgEnabledForNonWorkspaceScenarioRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::IsCkgEnabledForNonWorkspaceScenarioResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CkgLineRange);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CurrentEditorInfo);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::CkgCodeSnippet);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::RetrieveRelevantSnippetRequest);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::Snippet);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::RetrieveRelevantSnippetResponse);
