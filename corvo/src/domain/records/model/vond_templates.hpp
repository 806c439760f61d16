#pragma once
// The template texts of the vond builder and vond coder agents: per agent kind a base prompt, a
// user-input template and (for two vond coder kinds) a sub-agent result template, and the named
// snippets ("misc" templates). The built-in texts come from the keyed string store, each read once
// per process on first use; a remote prompt set may bring its own (see the prompt set documents).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

enum class VondBuilderAgentKind : std::uint8_t {
    master_agent,
    search_agent,
    document_agent,
    project_preparation_agent,
    web_development_agent,
    compact_prompt,
};
inline constexpr std::size_t vond_builder_agent_kind_count = 6;

enum class VondCoderAgentKind : std::uint8_t {
    master_agent,
    search_agent,
    compact_prompt,
    custom_sub_agent,
};
inline constexpr std::size_t vond_coder_agent_kind_count = 4;

enum class VondBuilderSnippetKind : std::uint8_t {
    command_generate_project_rules,
    system_reminder_session_initialized,
    system_reminder_current_file,
    system_reminder_empty_todo,
    system_reminder_plan_mode_triggered,
    system_reminder_terminal_information,
    system_reminder_response_language,
    context_code_mention_snippet,
    context_code_mention_tool_calling_snippet,
    context_code_mention_file_changes,
    context_code_mention_file_changes_content,
    context_code_mention_tool_calling_result_snippet,
    context_code_mention_browser_selection_snippet,
    context_code_mention_log_message_snippet,
    context_code_mention_webs,
    context_code_mention_webs_content,
    context_code_mention_documents,
    context_code_mention_documents_content,
    context_code_mention_problems_and_linter_errors,
    context_code_mention_problems_and_linter_errors_content,
    context_code_mention_custom_rules,
    context_code_mention_custom_rules_content,
    context_core_memories_snippet,
    toolcall_format_manage_core_memory_snippet,
    toolcall_format_final_reminder_snippet,
};
inline constexpr std::size_t vond_builder_snippet_kind_count = 25;

// The builder's snippets and the three plan-mode reminders after "plan_mode_triggered".
enum class VondCoderSnippetKind : std::uint8_t {
    command_generate_project_rules,
    system_reminder_session_initialized,
    system_reminder_current_file,
    system_reminder_empty_todo,
    system_reminder_plan_mode_triggered,
    system_reminder_plan_mode_approved,
    system_reminder_plan_mode_rejected,
    system_reminder_plan_mode_deactive,
    system_reminder_terminal_information,
    system_reminder_response_language,
    context_code_mention_snippet,
    context_code_mention_tool_calling_snippet,
    context_code_mention_file_changes,
    context_code_mention_file_changes_content,
    context_code_mention_tool_calling_result_snippet,
    context_code_mention_browser_selection_snippet,
    context_code_mention_log_message_snippet,
    context_code_mention_webs,
    context_code_mention_webs_content,
    context_code_mention_documents,
    context_code_mention_documents_content,
    context_code_mention_problems_and_linter_errors,
    context_code_mention_problems_and_linter_errors_content,
    context_code_mention_custom_rules,
    context_code_mention_custom_rules_content,
    context_core_memories_snippet,
    toolcall_format_manage_core_memory_snippet,
    toolcall_format_final_reminder_snippet,
};
inline constexpr std::size_t vond_coder_snippet_kind_count = 28;

// The text forms: the kind's name ("master_agent", "context_code_mention_snippet", ...), also the
// snippet's name in a misc snippet document.
std::string_view vond_builder_agent_kind_name(VondBuilderAgentKind kind);
std::string_view vond_coder_agent_kind_name(VondCoderAgentKind kind);
std::string_view vond_builder_snippet_kind_name(VondBuilderSnippetKind kind);
std::string_view vond_coder_snippet_kind_name(VondCoderSnippetKind kind);

// Keys of the keyed string store: "prompt_template_vond_builder_<agent>_base_prompt",
// "..._<agent>_user_input", "prompt_template_vond_builder_misc_<snippet>", and the same with
// "vond_coder", which also has "prompt_template_vond_coder_<agent>_sub_agent_result".
std::string vond_builder_base_prompt_key(VondBuilderAgentKind kind);
std::string vond_builder_user_input_key(VondBuilderAgentKind kind);
std::string vond_builder_snippet_key(VondBuilderSnippetKind kind);
std::string vond_coder_base_prompt_key(VondCoderAgentKind kind);
std::string vond_coder_user_input_key(VondCoderAgentKind kind);
std::string vond_coder_sub_agent_result_key(VondCoderAgentKind kind);
std::string vond_coder_snippet_key(VondCoderSnippetKind kind);

// The built-in texts, each read from the store on first use and kept for the process.
const std::string& vond_builder_base_prompt(VondBuilderAgentKind kind);
const std::string& vond_builder_user_input(VondBuilderAgentKind kind);
const std::string& vond_builder_snippet(VondBuilderSnippetKind kind);
const std::string& vond_coder_base_prompt(VondCoderAgentKind kind);
const std::string& vond_coder_user_input(VondCoderAgentKind kind);
const std::string& vond_coder_snippet(VondCoderSnippetKind kind);
// Only search_agent and custom_sub_agent have one; null for the others.
const std::string* vond_coder_sub_agent_result(VondCoderAgentKind kind);

// The keys of the 75 built-in texts above.
std::vector<std::string> vond_builtin_text_keys();

// A text loaded once: concurrent first uses wait for the one load in progress.
class OnceText {
public:
    const std::string& get(const std::function<std::string()>& load) {
        std::call_once(once_, [&] { text_ = load(); });
        return text_;
    }

private:
    std::once_flag once_;
    std::string text_;
};

// One agent kind's templates: the base prompt whole and the user-input template in its parts.
struct VondBuilderAgentPrompt {
    std::string system_template;
    std::vector<std::string> user_templates;
    friend bool operator==(const VondBuilderAgentPrompt&, const VondBuilderAgentPrompt&) = default;
};

// The parts of a user-input template: split at every line holding exactly "---" ("\n---\n");
// empty parts stay, and an empty text is one empty part.
std::vector<std::string> split_user_templates(std::string_view user_input);

VondBuilderAgentPrompt make_vond_builder_agent_prompt(std::string system_text, std::string user_text);

}  // namespace corvo::model
