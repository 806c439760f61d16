#pragma once
// The render input of a prompt: everything a prompt template may refer to (its text variables,
// the turn's render context, the conversation so far, the user's input, the tool calls made so
// far). Renderers keep its JSON value with their result and read it back from there, so the
// written form is also the form read. Every key is written in declaration order, absent values
// as null; a few lists may be missing when read and then are empty.

#include "domain/records/context/render_context_records.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

// A message of a unit-test target.
struct Message {
    std::string role;
    std::string content;
    std::vector<context::Multimedia> multi_content;
    bool operator==(const Message&) const = default;
};
CORVO_JSON_RECORD(Message, (), (role, content, multi_content))
inline constexpr std::array<std::string_view, 1> message_defaulted = {"multi_content"};
constexpr json::RecordOptions corvo_json_options(const Message*) { return {.defaulted = message_defaulted}; }

// What the user sent in one turn, with the context attached to it. Not the user input of a new
// agent task (`plan::UserInput`).
struct UserInput {
    std::vector<context::Variable> workspace_contexts;
    std::vector<context::FileVariable> hash_files;
    std::vector<context::Variable> hash_codes;
    std::vector<context::CodeVariable> selected_code_snippets;
    std::optional<context::CodeCurrentEditor> current_file;
    std::string user_input;  // the message the user typed
    std::vector<context::Multimedia> multi_content;
    std::vector<Message> unittest_target;
    std::vector<context::TerminalSelection> terminal_selections;
    std::vector<context::ExternalDocument> document_contexts;
    std::vector<web_search::SearchReference> hash_webs;
    std::vector<context::BrowserCodeVariable> hash_code_browser_selections;
    std::vector<context::LogMessageVariable> hash_log_messages;
    std::optional<bool> lint_error_flag;
    std::optional<std::vector<context::Diagnostic>> lint_errors;
    bool operator==(const UserInput&) const = default;
};
CORVO_JSON_RECORD(UserInput, (),
                  (workspace_contexts, hash_files, hash_codes, selected_code_snippets, current_file, user_input,
                   multi_content, unittest_target, terminal_selections, document_contexts, hash_webs,
                   hash_code_browser_selections, hash_log_messages, lint_error_flag, lint_errors))
inline constexpr std::array<std::string_view, 5> user_input_defaulted = {
    "hash_files", "selected_code_snippets", "multi_content", "terminal_selections", "document_contexts"};
constexpr json::RecordOptions corvo_json_options(const UserInput*) {
    return {.null_for_absent = true, .defaulted = user_input_defaulted};
}

// One file changed by an answer.
struct CodeChange {
    std::string file_path;
    std::string diff;
    bool operator==(const CodeChange&) const = default;
};
CORVO_JSON_RECORD(CodeChange, (), (file_path, diff))

struct AssistantResponseExtra {
    std::vector<CodeChange> changed_codes;
    bool operator==(const AssistantResponseExtra&) const = default;
};
CORVO_JSON_RECORD(AssistantResponseExtra, (), (changed_codes))

// One earlier exchange of the conversation, numbered from 1. The token figures are those of the
// previous and of the current rendering.
struct ChatTurn {
    std::int32_t turn = 0;
    std::optional<UserInput> user_input;
    std::string assistant_response;
    std::optional<AssistantResponseExtra> assistant_response_extra;
    bool is_cropped_last_time = false;
    std::int32_t last_rendering_token_count = 0;
    std::int32_t last_rendering_token_limit = 0;
    std::int32_t rendered_token_count = 0;
    std::int32_t rendered_token_limit = 0;
    std::string session_id;
    bool operator==(const ChatTurn&) const = default;
};
CORVO_JSON_RECORD(ChatTurn, (),
                  (turn, user_input, assistant_response, assistant_response_extra, is_cropped_last_time,
                   last_rendering_token_count, last_rendering_token_limit, rendered_token_count,
                   rendered_token_limit, session_id))
constexpr json::RecordOptions corvo_json_options(const ChatTurn*) { return {.null_for_absent = true}; }

struct History {
    std::vector<ChatTurn> conversations;  // turn 1 first
    bool operator==(const History&) const = default;
};
CORVO_JSON_RECORD(History, (), (conversations))

// A tool call made earlier in the turn loop; `params` is kept as the call's JSON value.
struct ToolcallHistoryItem {
    std::string id;
    std::string name;
    std::string explanation;
    boost::json::value params;
    framework::tool::JsonToolcallResult result;
    std::optional<std::string> result_str;
    bool operator==(const ToolcallHistoryItem&) const = default;
};
CORVO_JSON_RECORD(ToolcallHistoryItem, (), (id, name, explanation, params, result, result_str))
constexpr json::RecordOptions corvo_json_options(const ToolcallHistoryItem*) { return {.null_for_absent = true}; }

struct RenderInput {
    std::map<std::string, std::string> variables;
    context::Context context;
    History history;
    std::string response_schema;
    std::string user_input;
    std::vector<ToolcallHistoryItem> toolcall_history;
    std::vector<context::Multimedia> multi_content;
    std::string intent_name;
    std::int32_t current_turn = 0;
    std::vector<std::string> token_usage_variable_keys;
    bool operator==(const RenderInput&) const = default;
};
CORVO_JSON_RECORD(RenderInput, (),
                  (variables, context, history, response_schema, user_input, toolcall_history, multi_content,
                   intent_name, current_turn, token_usage_variable_keys))
inline constexpr std::array<std::string_view, 1> render_input_defaulted = {"multi_content"};
constexpr json::RecordOptions corvo_json_options(const RenderInput*) { return {.defaulted = render_input_defaulted}; }

// The JSON value of a render input: an object with its ten keys. Nothing is filtered or defaulted,
// and the conversion cannot fail. `variables` comes out in key order.
boost::json::value serialize_render_input(const RenderInput& input);

// Reads a render input from JSON text, as written by `serialize_render_input` and printed.
json::Result<RenderInput> parse_render_input(std::string_view text);

}  // namespace corvo::prompt

CORVO_JSON_RECORD_EXTERN(corvo::prompt::Message);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::UserInput);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::CodeChange);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::AssistantResponseExtra);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::ChatTurn);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::History);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::ToolcallHistoryItem);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::RenderInput);
