/*
 * Carries a resolve request in and the answers out. The collection parameters wrap one resolver
 * context, which bundles the chat request, the editor document and the user's attachments; a
 * resolver hands back a result whose optional parts tell what it contributed. None of these
 * records sets codec options, so absent optionals are left out of the JSON, unlike in Context, and
 * members that are not optional must be present when read. A new record needs the struct, its
 * member list, an extern line at the end and one instantiation in a codec source.
 */
#pragma once
// What every context resolver reads (`ContextResolverContext`), what the collection is asked
// (`ContextCollectorParams`) and what a resolver gives back (`ContextResolverResult` with the part
// of the render context it fills and the inline-chat server context).

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/mention_context.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/context/editor_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "infrastructure/ide_model/text_document.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context {

// The document's indentation settings.
struct FileIdentInfo {
    // The initial values serve objects built in code; a read needs both keys, so a left-out
    // tab_size fails instead of becoming 0.
    bool insert_spaces = false;
    std::uint32_t tab_size = 0;
};
// The list gives the JSON keys and their order; a new member has to be added here too, or the
// codec does not know it.
CORVO_JSON_RECORD(FileIdentInfo, (), (insert_spaces, tab_size))

// The editor document of a request.
struct Document {
    // DocumentFromCommand has the same ten member names and differs only in the type of this one.
    // A key changed in one record has to change in the other to keep the two forms alike.
    ide_model::VSTextDocument document;
    FileIdentInfo file_indent_info;
    Language language;
    Range whole_range;
    Selection selection;
    std::vector<Range> visible_ranges;
    Range expanded_range;
    // The one range that may be missing; its key is then left out, while whole_range and
    // expanded_range always hold a value.
    std::optional<Range> function_range;
    std::string file_name;
    bool is_empty_line = false;
};
CORVO_JSON_RECORD(Document, (),
                  (document, file_indent_info, language, whole_range, selection, visible_ranges, expanded_range,
                   function_range, file_name, is_empty_line))

// The active text editor of a chat request: a `Document` whose text document came from an IDE
// command.
struct DocumentFromCommand {
    // A different type from the text document in Document, so the two records do not convert into
    // each other; code that needs the other form carries the members over one by one.
    ide_model::TextDocument document;
    FileIdentInfo file_indent_info;
    Language language;
    Range whole_range;
    Selection selection;
    std::vector<Range> visible_ranges;
    Range expanded_range;
    std::optional<Range> function_range;
    std::string file_name;
    bool is_empty_line = false;
};
CORVO_JSON_RECORD(DocumentFromCommand, (),
                  (document, file_indent_info, language, whole_range, selection, visible_ranges, expanded_range,
                   function_range, file_name, is_empty_line))

struct WorkspaceContext {
    std::string platform;
    std::string env;
    // A second Document beside the one in ContextResolverContext. Nothing in the types ties the
    // two together, so changing one leaves the other as it was.
    Document document;
    std::string workspace_folder;
    std::vector<std::string> workspace_folders;
};
CORVO_JSON_RECORD(WorkspaceContext, (), (platform, env, document, workspace_folder, workspace_folders))

// A range of lines the user attached, counted from one, both ends included.
struct CodeSelectionSymbol {
    std::string file_path;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::optional<std::string> scheme;
};
CORVO_JSON_RECORD(CodeSelectionSymbol, (), (file_path, start_line, end_line, scheme))

// A terminal selection attached to the request.
struct TerminalContextVariable {
    // Optional here but a plain string in TerminalSelection, so a conversion has to choose a text
    // for an absent command. TerminalSelection also has no place for terminal_id.
    std::optional<std::string> command;
    std::vector<std::string> selection_lines;
    std::string terminal_id;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};
CORVO_JSON_RECORD(TerminalContextVariable, (), (command, selection_lines, terminal_id, start_line, end_line))

// The input of every resolver; each resolver call owns its copy (the user's message is shared).
struct ContextResolverContext {
    chat::AgentContext request_context;
    Document document;
    std::string chat_session_id;
    std::string user_id;
    base::SharedValue<std::string> user_message;
    std::optional<WorkspaceContext> workspace_context;
    std::uint8_t scene_location = 0;
    std::optional<chat::MentionContext> mention_context;
    // No selections means an empty list here, whereas terminal_context can also be absent and has
    // to be tested before it is walked.
    std::vector<CodeSelectionSymbol> code_selections;
    std::optional<std::vector<TerminalContextVariable>> terminal_context;
    // Has three states: absent, false and true. Testing the optional itself only tells whether a
    // value was given; a given false still counts as present.
    std::optional<bool> use_file_context;
    std::string user_message_id;
    model::CustomModel model_info;
    bool decouple_enabled = false;
};
CORVO_JSON_RECORD(ContextResolverContext, (),
                  (request_context, document, chat_session_id, user_id, user_message, workspace_context,
                   scene_location, mention_context, code_selections, terminal_context, use_file_context,
                   user_message_id, model_info, decouple_enabled))

struct ContextCollectorParams {
    // Held by value, so the parameters do not depend on the lifetime of the context they were
    // built from.
    ContextResolverContext context;
    std::vector<std::string> required_context_ids;
};
CORVO_JSON_RECORD(ContextCollectorParams, (), (context, required_context_ids))

// The server-side context of inline chat; only present members are written. The prompt builder
// fills the members it needs; the current-editor resolver fills `doc_type`, `identifier` and
// `is_line_comment`.
struct ContextResolverServerContext {
    // A raw JSON value accepts any kind, so its shape is left for the reader of the member to
    // check. An empty optional means no key at all, which is not the same as an optional holding a
    // JSON null.
    std::optional<boost::json::value> commit_id;
    std::optional<boost::json::value> selected_code;
    std::optional<boost::json::value> file_path;
    std::optional<boost::json::value> language;
    std::optional<boost::json::value> comment_style;
    std::optional<boost::json::value> locale;
    std::optional<boost::json::value> language_settings;
    std::optional<boost::json::value> input;
    std::optional<boost::json::value> channel;
    std::optional<boost::json::value> version_code;
    std::optional<boost::json::value> is_inline_chat;
    std::optional<boost::json::value> is_web_search;
    std::optional<boost::json::value> is_selection;
    std::optional<boost::json::value> is_command;
    std::optional<boost::json::value> raw_input;
    std::optional<boost::json::value> brand;
    std::optional<boost::json::value> current_filename;
    // This member and the next two have fixed types, so unlike the raw values around them they
    // cannot hold another JSON kind.
    std::optional<std::string> doc_type;
    std::optional<std::string> identifier;
    std::optional<bool> is_line_comment;
    std::optional<boost::json::value> is_select_code_before_chat;
    std::optional<boost::json::value> last_select_time;
    std::optional<boost::json::value> last_turn_session;
    std::optional<boost::json::value> hash_workspace;
    std::optional<boost::json::value> hash_file;
    std::optional<boost::json::value> hash_code;
    std::optional<boost::json::value> hash_folder;
    std::optional<boost::json::value> use_filepath;
    std::optional<boost::json::value> current_time;
    std::optional<boost::json::value> badge_clickable;
    std::optional<boost::json::value> workspace_path;
    std::optional<boost::json::value> workspace_folder;
    std::optional<boost::json::value> workspace_folders;
    std::optional<boost::json::value> system_type;
    std::optional<boost::json::value> workspace_rule;
    std::optional<boost::json::value> global_rule;
    std::optional<boost::json::value> home_dir;
    std::optional<boost::json::value> unique_user_id;
    std::optional<boost::json::value> workspace_id;
    std::optional<boost::json::value> user_data_dir;
    std::optional<boost::json::value> refactor_mode;
    std::optional<boost::json::value> refactor_custom_preference;
};
CORVO_JSON_RECORD(ContextResolverServerContext, (),
                  (commit_id, selected_code, file_path, language, comment_style, locale, language_settings, input,
                   channel, version_code, is_inline_chat, is_web_search, is_selection, is_command, raw_input, brand,
                   current_filename, doc_type, identifier, is_line_comment, is_select_code_before_chat,
                   last_select_time, last_turn_session, hash_workspace, hash_file, hash_code, hash_folder,
                   use_filepath, current_time, badge_clickable, workspace_path, workspace_folder, workspace_folders,
                   system_type, workspace_rule, global_rule, home_dir, unique_user_id, workspace_id, user_data_dir,
                   refactor_mode, refactor_custom_preference))

// The part of the prompt's render context one resolver contributes: only its own members are set.
struct ContextResolverRenderContext {
    // Member names match those of Context, except for file_changes. The Context members
    // hash_files, hash_folder_paths, workspace_contexts, code_language_environment,
    // file_changes_summary and lint_error_flag have no counterpart, so a resolver cannot supply
    // them through this record.
    std::optional<CodeCurrentEditor> current_file;
    // Context holds this as a plain list. The optional keeps "nothing contributed" apart from
    // "contributed an empty list", a difference that is lost once the value is in Context.
    std::optional<std::vector<Variable>> hash_codes;
    std::optional<std::vector<CodeVariable>> selected_code_snippets;
    std::optional<std::vector<BrowserCodeVariable>> hash_code_browser_selections;
    std::optional<std::vector<LogMessageVariable>> hash_log_messages;
    std::optional<std::vector<TerminalSelection>> terminal_selections;
    std::optional<std::vector<ResolvedSlashCommandDTO>> resolved_slash_commands;
    std::optional<std::vector<Diagnostic>> lint_errors;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<std::vector<ExternalDocument>> document_contexts;
    // Has the type of file_changes_context in Context but a shorter key, so matching the two
    // records by name alone would miss it.
    std::optional<FilesChangesContext> file_changes;
    std::optional<std::vector<std::string>> hash_rule_file_paths;
    std::optional<std::vector<TextPair>> updated_rule_files;
    std::optional<std::vector<UserInteractionContext>> user_interaction_contexts;
};
CORVO_JSON_RECORD(ContextResolverRenderContext, (),
                  (current_file, hash_codes, selected_code_snippets, hash_code_browser_selections, hash_log_messages,
                   terminal_selections, resolved_slash_commands, lint_errors, search_reference_data,
                   document_contexts, file_changes, hash_rule_file_paths, updated_rule_files,
                   user_interaction_contexts))

// How long a resolve call took, as seconds and nanoseconds.
struct ElapsedTime {
    // Whole seconds, with the rest in nanos. Values made by of() have nanos below 1,000,000,000;
    // the type itself does not enforce this for values set directly.
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    static ElapsedTime of(std::chrono::nanoseconds d);
    // Reverses of(): 1 second and 500,000,000 nanos give 1,500,000,000 ns. The sum is in the finer
    // unit, so nothing is rounded.
    std::chrono::nanoseconds duration() const { return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos); }
};
CORVO_JSON_RECORD(ElapsedTime, (), (secs, nanos))

struct ContextResolverResult {
    std::optional<ContextResolverServerContext> server_context;
    // The only member that is not optional: a result may consist of an id and nothing else.
    std::string id;
    std::optional<std::vector<ContextResolverReference>> references;
    std::optional<ContextResolverRenderContext> render_context;
    std::optional<ContextResolverResultMetadata> metadata;
    std::optional<ElapsedTime> elapsed;  // stamped by the collection, never by a resolver
};
CORVO_JSON_RECORD(ContextResolverResult, (), (server_context, id, references, render_context, metadata, elapsed))

// A failure inside a resolver, logged and never returned.
struct ContextResolverError {
    // ContextResolverResult has no member of this type, so a failure cannot travel back inside a
    // result.
    std::int32_t code = 0;
    std::string message;
    std::optional<std::string> level;
};
CORVO_JSON_RECORD(ContextResolverError, (), (code, message, level))

inline ElapsedTime ElapsedTime::of(std::chrono::nanoseconds d) {
    // A negative duration counts as zero. Without this, -1 ns would pass through the unsigned cast
    // below as 4,294,967,295 nanos.
    auto n = d.count() < 0 ? 0 : d.count();
    // Quotient and remainder split the count: 2,345,000,000 ns becomes secs 2 and nanos
    // 345,000,000. The remainder is at most 999,999,999 and so fits 32 bits. The casts are needed
    // because braces reject narrowing, and the values must stand in the order of the fields.
    return {static_cast<std::uint64_t>(n / 1'000'000'000), static_cast<std::uint32_t>(n % 1'000'000'000)};
}

}  // namespace corvo::context

// Sources that include this header use the codecs without instantiating them. Each line needs
// exactly one matching instantiation, or the link fails: the first eight records have theirs in
// part 1, the last five in part 2.
CORVO_JSON_RECORD_EXTERN(corvo::context::FileIdentInfo);
CORVO_JSON_RECORD_EXTERN(corvo::context::Document);
CORVO_JSON_RECORD_EXTERN(corvo::context::DocumentFromCommand);
CORVO_JSON_RECORD_EXTERN(corvo::context::WorkspaceContext);
CORVO_JSON_RECORD_EXTERN(corvo::context::CodeSelectionSymbol);
CORVO_JSON_RECORD_EXTERN(corvo::context::TerminalContextVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverContext);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextCollectorParams);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverServerContext);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverRenderContext);
CORVO_JSON_RECORD_EXTERN(corvo::context::ElapsedTime);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverResult);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverError);
