#include "infrastructure/util/prompt_template.hpp"

#include "infrastructure/util/string_store.hpp"

#include <boost/json.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvo::util {
namespace {

namespace bj = boost::json;

// Least recently used texts are dropped once the cache is full. Lookups and inserts hold the
// mutex only for the map operation; compiling and rendering run without it.
class TemplateCache {
public:
    std::optional<Template> find(std::string_view text) {
        std::lock_guard lock(m_);
        auto it = index_.find(text);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void insert(std::string_view text, Template compiled) {
        std::lock_guard lock(m_);
        if (index_.contains(text)) return;
        order_.emplace_front(std::string(text), std::move(compiled));
        index_.emplace(order_.front().first, order_.begin());
        while (order_.size() > template_cache_capacity) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t size() {
        std::lock_guard lock(m_);
        return order_.size();
    }

private:
    using Entry = std::pair<std::string, Template>;
    std::mutex m_;
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

TemplateCache& cache() {
    static auto* c = new TemplateCache();
    return *c;
}

constexpr std::string_view named_keys[] = {
    "prompt_template_search_replace_fix_prompt",
    "prompt_template_search_replace_not_changed_fix_prompt",
    "prompt_template_plan_fix_json_prompt",
    "prompt_template_custom_agent_generation_user_input",
    "prompt_template_custom_agent_generation_base_prompt",
    "prompt_template_fast_apply_base_prompt",
    "prompt_template_fast_apply_user_prompt",
    "prompt_template_common_language_priority",
    "prompt_template_summary_base_prompt",
    "prompt_template_summary_user_input",
    "prompt_template_optimize_user_input_system_prompt",
    "prompt_template_generate_session_title_system_prompt",
    "prompt_template_generate_worktree_branch_name_system_prompt",
    "prompt_template_ui_builder_coding_base_prompt",
    "prompt_template_ui_builder_project_preparation_base_prompt",
    "prompt_template_ui_builder_requirement_base_prompt",
    "prompt_template_ui_builder_parent_base_prompt",
    "prompt_template_reader_user_input",
    "prompt_template_reader_base_prompt",
    "prompt_template_custom_user_rules",
    "prompt_template_available_instructions",
    "prompt_template_custom_agent_prompt",
    "prompt_template_history_user_input",
    "prompt_template_relevant_contexts",
    "prompt_template_relevant_contexts_current_file",
    "prompt_template_relevant_contexts_workspace",
    "prompt_template_tool_search_codebase_rules",
    "prompt_template_user_input_str",
    "prompt_template_tool_search_codebase_user_input",
    "prompt_template_snippet",
    "prompt_template_history",
    "prompt_template_tool_search_codebase_base_prompt",
    "prompt_template_response",
    "prompt_template_query_rewrite_user_input",
    "prompt_template_query_rewrite_rules",
    "prompt_template_query_rewrite_base_prompt",
    "prompt_template_lint_error_mention_snippet",
    "prompt_template_relevant_web_search_contents",
    "prompt_template_web_reference",
    "prompt_template_assistant_response_extra_code_change",
    "prompt_template_assistant_response",
    "prompt_template_chat_side_chat_rules",
    "prompt_template_chat_unit_test_history",
    "prompt_template_chat_unit_test",
    "prompt_template_chat_user_input_str",
    "prompt_template_chat_inline_chat_current_file",
    "prompt_template_chat_user_input",
    "prompt_template_document_snippet",
    "prompt_template_relevant_contexts_user_interaction",
    "prompt_template_relevant_contexts_documents",
    "prompt_template_chat_relevant_contexts",
    "prompt_template_chat_base_prompt",
    "prompt_template_proposal_intent_rules",
    "prompt_template_proposal_intent_user_input",
    "prompt_template_proposal_intent_base_prompt",
    "prompt_template_proposal_rules",
    "prompt_template_proposal_user_input",
    "prompt_template_custom_agent_proposal_base_prompt_ext",
    "prompt_template_custom_agent_proposal_base_prompt",
    "prompt_template_proposal_base_prompt",
    "prompt_template_environment_contexts",
    "prompt_template_log_message_snippet",
    "prompt_template_browser_selection_snippet",
    "prompt_template_plan_v2_final_input",
    "prompt_template_toolcall_result",
    "prompt_template_interaction_flow_modified_file_changes",
    "prompt_template_interaction_flow_files_changes",
    "prompt_template_plan_v2_rules",
    "prompt_template_custom_agent_plan_v2_user_input",
    "prompt_template_plan_v2_user_input",
    "prompt_template_custom_agent_plan_v2_base_prompt_ext",
    "prompt_template_custom_agent_plan_v2_base_prompt",
    "prompt_template_plan_v2_base_prompt_ext",
    "prompt_template_plan_v2_base_prompt",
    "prompt_template_plan_final_input",
    "prompt_template_plan_rules",
    "prompt_template_plan_user_input",
    "prompt_template_custom_agent_plan_base_prompt_ext",
    "prompt_template_custom_agent_plan_base_prompt",
    "prompt_template_plan_base_prompt_ext",
    "prompt_template_plan_base_prompt",
};

std::string kind_name(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "a boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "a number";
        case bj::kind::string: return "a string";
        case bj::kind::array: return "an array";
        case bj::kind::object: return "an object";
    }
    return "a value";
}

}  // namespace

std::expected<Template, TemplateError> cached_template(std::string_view text) {
    if (auto hit = cache().find(text)) return *hit;
    auto compiled = Template::compile(text);
    if (!compiled) return compiled;  // a text that does not compile is not kept
    cache().insert(text, *compiled);
    return compiled;
}

std::size_t template_cache_size() { return cache().size(); }

std::expected<std::string, TemplateError> render_prompt_template(std::string_view text,
                                                                 const boost::json::value& context) {
    auto compiled = cached_template(text);
    if (!compiled) return std::unexpected(compiled.error());
    if (!context.is_object())
        return std::unexpected(TemplateError{TemplateError::Kind::context,
                                             "render context must be a JSON object, not " + kind_name(context)});
    return compiled->render(context.get_object());
}

const std::string& named_prompt_template(std::string_view key) {
    static std::mutex m;
    static auto* loaded = new std::map<std::string, std::string, std::less<>>();
    std::lock_guard lock(m);
    if (auto it = loaded->find(key); it != loaded->end()) return it->second;
    return loaded->emplace(std::string(key), get_string(key)).first->second;
}

std::span<const std::string_view> named_prompt_template_keys() { return named_keys; }

std::string language_name_for_locale(std::string_view locale, std::string_view fallback) {
    struct Name {
        std::string_view code;
        std::string_view name;
    };
    static constexpr Name names[] = {
        {"en", "English"},  {"en-us", "English"},    {"zh-cn", "Chinese"},  {"zh-tw", "Chinese (Traditional)"},
        {"fr", "French"},   {"fr-fr", "French"},     {"de", "German"},      {"de-de", "German"},
        {"it", "Italian"},  {"it-it", "Italian"},    {"es", "Spanish"},     {"es-es", "Spanish"},
        {"ja", "Japanese"}, {"ja-jp", "Japanese"},   {"ko", "Korean"},      {"ko-kr", "Korean"},
        {"ru", "Russian"},  {"ru-ru", "Russian"},    {"pt-br", "Portuguese (Brazil)"},
        {"tr", "Turkish"},  {"tr-tr", "Turkish"},    {"pl", "Polish"},      {"pl-pl", "Polish"},
        {"cs", "Czech"},    {"cs-cz", "Czech"},      {"hu", "Hungarian"},   {"hu-hu", "Hungarian"},
    };
    for (const auto& n : names)
        if (n.code == locale) return std::string(n.name);
    return std::string(fallback);
}

bool rules_section_enabled(std::optional<bool> template_selection, bool rules_flag) {
    return template_selection.value_or(true) || rules_flag;
}

std::vector<std::pair<std::string, std::string>> rules_section_variables(
    const std::map<std::string, std::string, std::less<>>& variables) {
    auto get = [&](std::string_view name) -> std::optional<std::string> {
        if (auto it = variables.find(name); it != variables.end()) return it->second;
        return std::nullopt;
    };
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("workspace_path", get("workspace_path").value_or(""));
    std::string locale = language_name_for_locale(get("locale").value_or(""), "English");
    out.emplace_back("locale", locale);
    out.emplace_back("language_settings", language_name_for_locale(get("language_settings").value_or(""), "English"));
    out.emplace_back("finish_tool_name", get("finish_tool_name").value_or("finish"));
    out.emplace_back("agent_type", get("agent_type").value_or("builder"));
    for (std::string_view optional_flag : {"is_in_chat_mode", "is_auto_mode"})
        if (auto v = get(optional_flag)) out.emplace_back(std::string(optional_flag), *v);
    out.emplace_back("toolcall_signal", get("toolcall_signal").value_or("[@@toolcall@@]"));
    out.emplace_back("response_signal", get("response_signal").value_or("[@@response@@]"));
    if (auto v = get("native_function_call")) out.emplace_back("native_function_call", *v);
    bj::object context;
    context["locale"] = locale;
    auto priority = render_prompt_template(named_prompt_template("prompt_template_common_language_priority"),
                                           bj::value(std::move(context)));
    out.emplace_back("language_priority", priority ? std::move(*priority) : std::string());
    return out;
}

}  // namespace corvo::util
