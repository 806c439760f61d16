#include "domain/plan/prompt_render/plan_prompt_variables.hpp"

#include "domain/history_v2/important_section.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/env.hpp"

namespace corvo::plan::prompt_render {

namespace {

std::string text_of(bool value) { return value ? "true" : "false"; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

bool names_product_document(const std::string& path) {
    return path.find(".vemo/documents/") != std::string::npos && path.ends_with(".md");
}

bool has_product_documents(const context::Context& context) {
    for (const auto& file : context.hash_files)
        if (names_product_document(file.file_path)) return true;
    if (context.hash_folder_paths)
        for (const auto& path : *context.hash_folder_paths)
            if (names_product_document(path)) return true;
    return false;
}

bool uses_npm_mirror(const chat::AgentContext& agent_context) {
    if (agent_context.user_info.is_internal.value_or(false)) return false;
    return base::env_or(base::env::product_provider, "tamsin") != "tamsin";
}

}  // namespace

std::string default_blacklist_commands_text() {
    std::string out;
    for (const auto& command : util::plan_command_deny_list()) {
        if (command.empty()) continue;
        if (!out.empty()) out += ", ";
        out += command;
    }
    return out;
}

bool is_user_message_simplify_enabled(const PlanContext& plan_context, bool decouple_enabled) {
    if (decouple_enabled) return false;
    if (base::read_env(base::env::enable_user_message_simplify).as_bool()) return true;
    auto model = plan_context.model_info();
    if (!model || !model->extra_config) return false;
    return model->extra_config->v2_user_message_simplify.value_or(false);
}

PromptTemplateScene plan_prompt_scene(agent_v3::AgentType type) {
    const auto code = static_cast<std::uint8_t>(type);
    if (code >= 5 && code <= 9) return static_cast<PromptTemplateScene>(code + 3);
    return PromptTemplateScene::PlanV2;
}

PlanPromptVariables fill_plan_prompt_variables(PlanPromptContext c, const chat::AgentContext& agent_context,
                                               agent_v3::AgentType agent_type) {
    PlanPromptVariables out;
    out.user_content.push_back(chat::TextPart{base::SharedValue<std::string>(c.user_message_text)});
    for (auto& part : c.image_parts) out.user_content.push_back(std::move(part));
    out.scene = plan_prompt_scene(agent_type);

    auto& v = out.variables;
    auto put = [&v](std::string name, std::string value) { v.insert_or_assign(std::move(name), std::move(value)); };
    put("agent_name", c.agent_name);
    if (!c.decoupled) put("enable_parallel_tool_calling", text_of(c.enable_parallel_tool_calling));
    if (!c.workspace_folders.empty()) {
        put("workspace_folder", c.workspace_folders.front());
        put("workspace_folders", joined(c.workspace_folders, "\n"));
        if (c.rules) put("workspace_rule", c.rules->first);
    }
    if (c.project_memento_origin_length != 0) {
        put("project_memento", c.project_memento);
        put("project_memento_cut_length", std::to_string(c.project_memento_cut_length));
        put("project_memento_origin_length", std::to_string(c.project_memento_origin_length));
        put("project_memento_cut", text_of(c.project_memento_cut));
    }
    if (c.refresh_project_memento_mode) put("refresh_project_memento_mode", "true");
    if (c.rules) put("global_rule", c.rules->second);
    put("tool_list", c.tool_list);
    put("available_tool_names", c.available_tool_names);
    if (c.left_turns) put("left_turns", std::to_string(*c.left_turns));
    put("text_to_image_url", http::llm_api_paths().base_url + "/api/ide/v1/text_to_image");
    if (c.enable_multi_agent_reader) put("enable_multi_agent_reader", "true");
    if (c.mcp_server_list && c.mcp_server_name_list) {
        put("mcp_server_list", *c.mcp_server_list);
        put("mcp_server_name_list", *c.mcp_server_name_list);
    }
    if (c.sub_agents) put("sub_agents", *c.sub_agents);
    if (c.parent_agent_instruction) put("parent_agent_instruction", *c.parent_agent_instruction);
    if (c.user_auto_run_prompt) put("user_auto_run_prompt", *c.user_auto_run_prompt);
    put("is_use_npmmirror", text_of(uses_npm_mirror(agent_context)));
    put("system_type", c.system_type);
    put("locale", c.locale);
    if (!c.available_commands.empty()) put("available_commands", c.available_commands);
    if (!c.blacklist_commands.empty()) put("blacklist_commands", c.blacklist_commands);
    if (!c.actived_environments.empty()) put("actived_environments", c.actived_environments);
    if (!c.supported_environments.empty()) put("supported_environments", c.supported_environments);
    if (c.init_env_enabled) put("init_env_enabled", "true");
    if (c.available_tool_names.find("run_command") != std::string::npos && agent_context.terminal_info) {
        const auto& info = *agent_context.terminal_info;
        static const std::vector<protocol::TerminalInfoItem> none;
        for (auto& [name, value] : history_v2::terminal_info_variables(
                 info.default_shell_type, info.available_terminals ? *info.available_terminals : none,
                 info.max_terminal_count))
            put(name, std::move(value));
    }
    if (!c.memory_info.empty()) put("memory_info", c.memory_info);
    if (c.custom_agent_prompt) put("custom_agent_prompt", *c.custom_agent_prompt);
    put("agent_type", std::string(agent_v3::agent_type_as_str(c.agent_type)));
    if (c.agent_type == agent_v3::AgentType::chat) put("is_in_chat_mode", "true");
    put("is_in_plan_v2", "true");
    put("finish_tool_name", c.finish_tool_name);
    put("response_can_be_text", "false");
    if (!c.decoupled) put("native_function_call", text_of(c.native_function_call));
    if (c.shallow_memento_enabled) put("shallow_memento_enabled", "true");
    if (!c.decoupled) {
        put("user_message_simplify", text_of(c.user_message_simplify));
        put("use_session_context", text_of(c.use_session_context));
    }
    put("disable_prompt_selected_code", text_of(c.disable_prompt_selected_code));
    put("environment_context", c.environment_context.value_or(""));
    if (c.enable_todo_list) {
        put("enable_todo_list", "true");
        if (c.empty_todo_list) put("empty_todo_list", "true");
        if (c.is_user_clear_todo_list) put("is_user_clear_todo_list", "true");
        if (c.is_not_updated_todo_list_recently) put("is_not_updated_todo_list_recently", "true");
    }
    if (auto it = c.language_settings.find("language"); it != c.language_settings.end()) put("language", it->second);
    if (auto it = c.language_settings.find("comment_style"); it != c.language_settings.end())
        put("comment_style", it->second);
    if (c.plan_mode_triggered.value_or(false)) put("plan_mode_triggered", "true");
    put("has_prd_documents", text_of(has_product_documents(c.render_context)));
    put("is_vond_mode", text_of(agent_context.is_vond_mode.value_or(false)));
    put("is_workspace_folder_changed", text_of(agent_context.is_workspace_folder_changed.value_or(false)));
    put("is_worktree", text_of(agent_context.is_worktree.value_or(false)));
    if (agent_context.language) put("language_settings", *agent_context.language);

    out.raw_variable_names = {"memory_info", "global_rule", "workspace_rule"};
    out.render_limit = c.render_limit;
    out.render_context = std::move(c.render_context);
    out.carried_records = std::move(c.carried_records);
    return out;
}

}  // namespace corvo::plan::prompt_render
