#include "domain/records/model/vond_templates.hpp"

#include "infrastructure/util/string_store.hpp"

#include <array>
#include <utility>

namespace corvo::model {
namespace {

constexpr std::array<std::string_view, vond_builder_agent_kind_count> builder_agent_names = {
    "master_agent",          "search_agent", "document_agent", "project_preparation_agent",
    "web_development_agent", "compact_prompt",
};

constexpr std::array<std::string_view, vond_coder_agent_kind_count> coder_agent_names = {
    "master_agent", "search_agent", "compact_prompt", "custom_sub_agent"};

constexpr std::array<std::string_view, vond_builder_snippet_kind_count> builder_snippet_names = {
    "command_generate_project_rules",
    "system_reminder_session_initialized",
    "system_reminder_current_file",
    "system_reminder_empty_todo",
    "system_reminder_plan_mode_triggered",
    "system_reminder_terminal_information",
    "system_reminder_response_language",
    "context_code_mention_snippet",
    "context_code_mention_tool_calling_snippet",
    "context_code_mention_file_changes",
    "context_code_mention_file_changes_content",
    "context_code_mention_tool_calling_result_snippet",
    "context_code_mention_browser_selection_snippet",
    "context_code_mention_log_message_snippet",
    "context_code_mention_webs",
    "context_code_mention_webs_content",
    "context_code_mention_documents",
    "context_code_mention_documents_content",
    "context_code_mention_problems_and_linter_errors",
    "context_code_mention_problems_and_linter_errors_content",
    "context_code_mention_custom_rules",
    "context_code_mention_custom_rules_content",
    "context_core_memories_snippet",
    "toolcall_format_manage_core_memory_snippet",
    "toolcall_format_final_reminder_snippet",
};

constexpr std::array<std::string_view, vond_coder_snippet_kind_count> coder_snippet_names = {
    "command_generate_project_rules",
    "system_reminder_session_initialized",
    "system_reminder_current_file",
    "system_reminder_empty_todo",
    "system_reminder_plan_mode_triggered",
    "system_reminder_plan_mode_approved",
    "system_reminder_plan_mode_rejected",
    "system_reminder_plan_mode_deactive",
    "system_reminder_terminal_information",
    "system_reminder_response_language",
    "context_code_mention_snippet",
    "context_code_mention_tool_calling_snippet",
    "context_code_mention_file_changes",
    "context_code_mention_file_changes_content",
    "context_code_mention_tool_calling_result_snippet",
    "context_code_mention_browser_selection_snippet",
    "context_code_mention_log_message_snippet",
    "context_code_mention_webs",
    "context_code_mention_webs_content",
    "context_code_mention_documents",
    "context_code_mention_documents_content",
    "context_code_mention_problems_and_linter_errors",
    "context_code_mention_problems_and_linter_errors_content",
    "context_code_mention_custom_rules",
    "context_code_mention_custom_rules_content",
    "context_core_memories_snippet",
    "toolcall_format_manage_core_memory_snippet",
    "toolcall_format_final_reminder_snippet",
};

constexpr std::string_view builder_prefix = "prompt_template_vond_builder_";
constexpr std::string_view builder_misc_prefix = "prompt_template_vond_builder_misc_";
constexpr std::string_view coder_prefix = "prompt_template_vond_coder_";
constexpr std::string_view coder_misc_prefix = "prompt_template_vond_coder_misc_";

std::string key_of(std::string_view prefix, std::string_view name, std::string_view suffix = {}) {
    std::string key;
    key.reserve(prefix.size() + name.size() + suffix.size());
    key += prefix;
    key += name;
    key += suffix;
    return key;
}

template <class Kind>
std::size_t index_of(Kind kind) {
    return static_cast<std::size_t>(kind);
}

// One cached text per (key builder, kind): the table lives for the process.
template <std::size_t N, class Kind>
const std::string& cached(std::array<OnceText, N>& texts, Kind kind, std::string (*key)(Kind)) {
    return texts[index_of(kind)].get([&] { return util::get_string(key(kind)); });
}

}  // namespace

std::string_view vond_builder_agent_kind_name(VondBuilderAgentKind kind) { return builder_agent_names[index_of(kind)]; }
std::string_view vond_coder_agent_kind_name(VondCoderAgentKind kind) { return coder_agent_names[index_of(kind)]; }
std::string_view vond_builder_snippet_kind_name(VondBuilderSnippetKind kind) {
    return builder_snippet_names[index_of(kind)];
}
std::string_view vond_coder_snippet_kind_name(VondCoderSnippetKind kind) { return coder_snippet_names[index_of(kind)]; }

std::string vond_builder_base_prompt_key(VondBuilderAgentKind kind) {
    return key_of(builder_prefix, vond_builder_agent_kind_name(kind), "_base_prompt");
}
std::string vond_builder_user_input_key(VondBuilderAgentKind kind) {
    return key_of(builder_prefix, vond_builder_agent_kind_name(kind), "_user_input");
}
std::string vond_builder_snippet_key(VondBuilderSnippetKind kind) {
    return key_of(builder_misc_prefix, vond_builder_snippet_kind_name(kind));
}
std::string vond_coder_base_prompt_key(VondCoderAgentKind kind) {
    return key_of(coder_prefix, vond_coder_agent_kind_name(kind), "_base_prompt");
}
std::string vond_coder_user_input_key(VondCoderAgentKind kind) {
    return key_of(coder_prefix, vond_coder_agent_kind_name(kind), "_user_input");
}
std::string vond_coder_sub_agent_result_key(VondCoderAgentKind kind) {
    return key_of(coder_prefix, vond_coder_agent_kind_name(kind), "_sub_agent_result");
}
std::string vond_coder_snippet_key(VondCoderSnippetKind kind) {
    return key_of(coder_misc_prefix, vond_coder_snippet_kind_name(kind));
}

const std::string& vond_builder_base_prompt(VondBuilderAgentKind kind) {
    static std::array<OnceText, vond_builder_agent_kind_count> texts;
    return cached(texts, kind, &vond_builder_base_prompt_key);
}
const std::string& vond_builder_user_input(VondBuilderAgentKind kind) {
    static std::array<OnceText, vond_builder_agent_kind_count> texts;
    return cached(texts, kind, &vond_builder_user_input_key);
}
const std::string& vond_builder_snippet(VondBuilderSnippetKind kind) {
    static std::array<OnceText, vond_builder_snippet_kind_count> texts;
    return cached(texts, kind, &vond_builder_snippet_key);
}
const std::string& vond_coder_base_prompt(VondCoderAgentKind kind) {
    static std::array<OnceText, vond_coder_agent_kind_count> texts;
    return cached(texts, kind, &vond_coder_base_prompt_key);
}
const std::string& vond_coder_user_input(VondCoderAgentKind kind) {
    static std::array<OnceText, vond_coder_agent_kind_count> texts;
    return cached(texts, kind, &vond_coder_user_input_key);
}
const std::string& vond_coder_snippet(VondCoderSnippetKind kind) {
    static std::array<OnceText, vond_coder_snippet_kind_count> texts;
    return cached(texts, kind, &vond_coder_snippet_key);
}
const std::string* vond_coder_sub_agent_result(VondCoderAgentKind kind) {
    if (kind != VondCoderAgentKind::search_agent && kind != VondCoderAgentKind::custom_sub_agent) return nullptr;
    static std::array<OnceText, vond_coder_agent_kind_count> texts;
    return &cached(texts, kind, &vond_coder_sub_agent_result_key);
}

std::vector<std::string> vond_builtin_text_keys() {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < vond_builder_agent_kind_count; ++i) {
        auto kind = static_cast<VondBuilderAgentKind>(i);
        keys.push_back(vond_builder_base_prompt_key(kind));
        keys.push_back(vond_builder_user_input_key(kind));
    }
    for (std::size_t i = 0; i < vond_builder_snippet_kind_count; ++i)
        keys.push_back(vond_builder_snippet_key(static_cast<VondBuilderSnippetKind>(i)));
    for (std::size_t i = 0; i < vond_coder_agent_kind_count; ++i) {
        auto kind = static_cast<VondCoderAgentKind>(i);
        keys.push_back(vond_coder_base_prompt_key(kind));
        keys.push_back(vond_coder_user_input_key(kind));
    }
    keys.push_back(vond_coder_sub_agent_result_key(VondCoderAgentKind::search_agent));
    keys.push_back(vond_coder_sub_agent_result_key(VondCoderAgentKind::custom_sub_agent));
    for (std::size_t i = 0; i < vond_coder_snippet_kind_count; ++i)
        keys.push_back(vond_coder_snippet_key(static_cast<VondCoderSnippetKind>(i)));
    return keys;
}

std::vector<std::string> split_user_templates(std::string_view user_input) {
    constexpr std::string_view separator = "\n---\n";
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = user_input.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.emplace_back(user_input.substr(start, at - start));
        start = at + separator.size();
    }
    parts.emplace_back(user_input.substr(start));
    return parts;
}

VondBuilderAgentPrompt make_vond_builder_agent_prompt(std::string system_text, std::string user_text) {
    return {std::move(system_text), split_user_templates(user_text)};
}

}  // namespace corvo::model
