#pragma once
// The section templates the chat and agent prompts are rendered with: one template text per
// section of the prompt. It arrives as the content of the "prompt_renderer" template of a prompt
// set and is decoded from YAML with the prompt documents' record rules.

#include "domain/model/prompt_set_documents.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::model {

struct PromptRenderer {
    std::string history_user_input;
    std::string history;
    std::string relevant_contexts_current_file;
    std::string relevant_contexts_workspace;
    std::string relevant_contexts;
    std::string side_chat_rules;
    std::string snippet;
    std::string user_input;
    std::string user_input_str;
    std::string assistant_response;
    std::string assistant_response_extra_code_change;
    std::string web_reference;
    std::string relevant_web_search_contents;
    std::string custom_agent_prompt;
    std::string available_instructions;
    std::string response;
    std::string relevant_context_documents;
    std::string document_snippet;
    std::string toolcall_result;
    std::string final_input;
    std::optional<std::string> user_files_changes;
    std::optional<std::string> modified_file_changes;
    std::optional<std::string> browser_selection_snippet;
    std::optional<std::string> log_message_snippet;
    std::optional<std::string> environment_contexts;
    std::optional<std::string> custom_user_rules;
    std::optional<std::string> lint_error_mention_snippet;

    friend bool operator==(const PromptRenderer&, const PromptRenderer&) = default;
};

// The first 20 sections are required; a missing, empty or null optional one stays empty.
std::expected<PromptRenderer, PromptDocumentError> decode_prompt_renderer(std::string_view text);

}  // namespace corvo::model
