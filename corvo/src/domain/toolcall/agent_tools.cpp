#include "domain/toolcall/agent_tools.hpp"

#include "domain/toolcall/toolcall_service.hpp"
#include "domain/toolcall/tools/agent_finish.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvo::toolcall {

namespace {

using agent_v3::AgentType;
using TN = ToolName;
using Extra = std::optional<model::ModelExtraConfig>;

constexpr std::array<TN, 17> default_names = {
    TN::todo_write,   TN::search_codebase, TN::file_search,          TN::search_by_regex, TN::view_files,
    TN::view_folder,  TN::write_to_file,   TN::edit_file_update,     TN::edit_file_fast_apply, TN::apply_patch,
    TN::edit_file_rename, TN::delete_file, TN::run_command,          TN::check_command_status, TN::stop_command,
    TN::open_preview, TN::web_search,
};

constexpr std::uint8_t group_readonly = 0;
constexpr std::uint8_t group_system = 5;

bool has_tool(const ToolList& tools, TN name) {
    return std::any_of(tools.begin(), tools.end(), [name](const SharedTool& t) { return t->definition().tool == name; });
}

void drop_names(ToolList& tools, std::initializer_list<TN> names) {
    std::erase_if(tools, [&](const SharedTool& t) {
        return std::find(names.begin(), names.end(), t->definition().tool) != names.end();
    });
}

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

const std::vector<std::string>& default_support_tools() {
    static const std::vector<std::string> tools = {"view_files", "view_folder", "file_search", "search_by_regex",
                                                   "search_codebase"};
    return tools;
}

const std::vector<std::string>& support_tools(const Extra& extra) {
    if (extra && extra->v2_multi_agent_read_support_tools) return *extra->v2_multi_agent_read_support_tools;
    return default_support_tools();
}

std::string wire_name(const SharedTool& tool) { return std::string(tool_name_text(tool->definition().tool)); }

// The group codes of a custom agent's tool items; names that match no group are left out.
std::vector<std::uint8_t> agent_groups(const agent::Agent& record) {
    static constexpr std::string_view names[] = {"readonly", "edit",      "file_system", "terminal", "preview",
                                                 "system",   "web_search", "browser_use", "un_grouped"};
    std::vector<std::uint8_t> out;
    for (const auto& item : record.built_in_tool_list)
        for (std::uint8_t code = 0; code < std::size(names); ++code)
            if (names[code] == item.value) out.push_back(code);
    return out;
}

bool has_group(const std::vector<std::uint8_t>& groups, std::uint8_t code) {
    return std::find(groups.begin(), groups.end(), code) != groups.end();
}

void insert_file_search(const ToolRegistry& registry, ToolList& tools, const Extra& extra) {
    if (!extra || !extra->v2_add_file_search_tool.value_or(false)) return;
    auto tool = registry_tool(registry, TN::file_search);
    if (tools.empty())
        tools.push_back(std::move(tool));
    else
        tools.insert(tools.begin() + 1, std::move(tool));
}

void handoff(AgentType kind, const Extra& extra, ToolList& tools) {
    if (auto handed = apply_multi_agent_read_handoff(kind, extra, tools)) tools = std::move(*handed);
}

void append(const ToolRegistry& registry, ToolList& tools, std::initializer_list<TN> names) {
    for (auto name : names) tools.push_back(registry_tool(registry, name));
}


}  // namespace

ToolAgent tool_agent_of_kind(AgentType kind) {
    for (const auto& entry : agent::builtin_agents())
        if (entry.agent.type == kind) return ToolAgent{entry.agent, entry.finish_schema};
    ToolAgent bare;
    bare.record.type = kind;
    return bare;
}

ToolAgent tool_agent_of(const agent::BuiltinAgent& agent) { return ToolAgent{agent.agent, agent.finish_schema}; }

SharedTool registry_tool(const ToolRegistry& registry, ToolName name) {
    auto tool = registry.find(name);
    if (!tool) throw std::logic_error("the tool registry lacks " + std::string(tool_name_text(name)));
    return tool;
}

const std::array<ToolName, 17>& default_tool_names() { return default_names; }

bool is_plugin_host() {
    auto env = base::read_env_var(base::env::ai_native_env);
    return env && (*env == "plugin" || *env == "plugin_ovra" || *env == "plugin_remote" || *env == "plugin_remote_ovra");
}

void adjust_tools_for_host(const chat::AgentContext& context, ToolList& tools) {
    if (is_plugin_host())
        drop_names(tools, {TN::todo_write, TN::open_preview, TN::web_search, TN::manage_core_memory, TN::file_search});
    if (context.is_worktree.value_or(false)) drop_names(tools, {TN::search_codebase});
}

std::optional<ToolList> apply_multi_agent_read_handoff(AgentType kind, const Extra& extra, const ToolList& tools) {
    if (!multi_agent_read_applies(kind, extra)) return std::nullopt;
    const auto& support = support_tools(extra);
    static const std::vector<std::string> none;
    const auto& keep = extra->v2_multi_agent_read_handoff_tools_blacklist
                           ? *extra->v2_multi_agent_read_handoff_tools_blacklist
                           : none;
    ToolList out;
    for (const auto& tool : tools) {
        const std::string name = wire_name(tool);
        if (contains_text(support, name) && !contains_text(keep, name)) continue;
        out.push_back(tool);
    }
    return out;
}

std::vector<std::string> member_ids(const ToolAgent& agent, const Extra& extra) {
    return agent::member_ids_of(agent.record, extra);
}

std::vector<const agent::BuiltinAgent*> member_agents(const ToolAgent& agent, const Extra& extra) {
    return agent::sub_agents_of(member_ids(agent, extra));
}

ToolList default_tools(const ToolRegistry& registry, const ToolAgent& agent, const chat::AgentContext& context,
                       const Extra& extra) {
    ToolList tools;
    for (auto name : default_names) tools.push_back(registry_tool(registry, name));
    adjust_tools_for_host(context, tools);
    if (!member_ids(agent, extra).empty()) tools.insert(tools.begin(), registry_tool(registry, TN::run_agent));
    return tools;
}

SharedTool finish_tool(const ToolRegistry& registry, const ToolAgent& agent, bool is_sub_agent) {
    if (agent.record.type == AgentType::chat) return registry_tool(registry, TN::response_to_user);
    if (!is_sub_agent) return registry_tool(registry, TN::finish);
    ToolDefinition definition = registry_tool(registry, TN::agent_finish)->definition();
    if (agent.finish_schema) definition.parameters = *agent.finish_schema;
    return std::make_shared<AgentFinishTool>(std::move(definition));
}

ToolList kind_tools(const ToolRegistry& registry, const ToolAgent& agent, const chat::AgentContext& context,
                    bool is_sub_agent, const Extra& extra) {
    const auto kind = agent.record.type;
    auto keep_if = [](ToolList& tools, auto pred) { std::erase_if(tools, [&](const SharedTool& t) { return !pred(t); }); };
    auto non_mutating = [](const SharedTool& t) { return t->definition().non_mutating; };
    ToolList tools;
    switch (kind) {
        case AgentType::inline_chat: return tools;
        case AgentType::chat:
            tools = default_tools(registry, agent, context, extra);
            keep_if(tools, non_mutating);
            insert_file_search(registry, tools, extra);
            if (extra && extra->enable_search_replace_apply_in_chat.value_or(false))
                tools.insert(tools.begin(), registry_tool(registry, TN::show_diff));
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        case AgentType::builder:
        case AgentType::builder_with_mcp:
            tools = default_tools(registry, agent, context, extra);
            insert_file_search(registry, tools, extra);
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            if (kind == AgentType::builder_with_mcp) append(registry, tools, {TN::run_mcp});
            handoff(kind, extra, tools);
            return tools;
        case AgentType::ui_builder_dev: {
            auto builder = tool_agent_of_kind(AgentType::builder);
            return kind_tools(registry, builder, context, is_sub_agent, extra);
        }
        case AgentType::custom: {
            auto groups = agent_groups(agent.record);
            groups.push_back(group_system);
            tools = default_tools(registry, agent, context, extra);
            keep_if(tools, [&](const SharedTool& t) {
                return t->definition().tool == TN::run_agent || has_group(groups, t->definition().category);
            });
            insert_file_search(registry, tools, extra);
            if (has_group(groups, group_readonly)) handoff(AgentType::custom, extra, tools);
            const auto& servers = agent.record.mcp_list;
            if (std::any_of(servers.begin(), servers.end(),
                            [](const agent::MCPServer& s) { return s.type_ == agent::McpRelationType::Whitelist; }))
                append(registry, tools, {TN::run_mcp});
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        }
        case AgentType::reader: {
            tools = default_tools(registry, agent, context, extra);
            const auto& support = support_tools(extra);
            keep_if(tools, [&](const SharedTool& t) { return contains_text(support, wire_name(t)); });
            insert_file_search(registry, tools, extra);
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        }
        case AgentType::ui_builder:
            tools = default_tools(registry, agent, context, extra);
            keep_if(tools, [&](const SharedTool& t) { return non_mutating(t) && t->definition().tool != TN::open_preview; });
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        case AgentType::ui_builder_requirement:
            tools = default_tools(registry, agent, context, extra);
            keep_if(tools, non_mutating);
            append(registry, tools,
                   {TN::write_to_product_document, TN::edit_product_document_update, TN::edit_product_document_fast_apply});
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        case AgentType::ui_builder_project_preparation:
            tools = default_tools(registry, agent, context, extra);
            drop_names(tools, {TN::open_preview});
            append(registry, tools, {TN::init_env});
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        case AgentType::ui_builder_coding:
            tools = default_tools(registry, agent, context, extra);
            if (context.user_info.is_internal.value_or(false))
                append(registry, tools, {TN::init_env, TN::get_preview_console_logs});
            else
                append(registry, tools,
                       {TN::init_env, TN::supabase_get_project, TN::supabase_apply_migration, TN::supabase_get_tables,
                        TN::stripe_get_config, TN::get_llm_config, TN::get_preview_console_logs, TN::deploy_to_remote});
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
        default:
            tools = default_tools(registry, agent, context, extra);
            tools.push_back(finish_tool(registry, agent, is_sub_agent));
            return tools;
    }
}

boost::asio::awaitable<ToolList> resolve_tools(std::shared_ptr<const ToolRegistry> registry, ToolAgent agent,
                                               chat::AgentContext context, bool is_sub_agent,
                                               model::CustomModel model, bool native_function_call,
                                               std::optional<std::vector<std::string>> extra_names,
                                               ToolResolveServices services) {
    const auto& extra = model.extra_config;
    ToolList tools = kind_tools(*registry, agent, context, is_sub_agent, extra);
    const auto kind = agent.record.type;

    const bool force_update = extra && extra->nfc_force_use_edit_file_update.value_or(false);
    bool todo_enabled = false;
    if (services.todo) {
        std::optional<agent::Agent> record;
        if (kind == AgentType::custom) record = agent.record;
        std::string user_id = context.user_info.user_id;
        todo_enabled = co_await services.todo->is_enabled(std::move(user_id), context, std::move(record), false);
    }
    const bool keep_todo = kind == AgentType::ui_builder_coding ||
                           (!agent_v3::agent_type_traits(kind).ui_builder_family && kind != AgentType::chat && todo_enabled);
    if (!keep_todo) drop_names(tools, {TN::todo_write});

    if (has_tool(tools, TN::check_command_status)) {
        std::optional<bool> known;
        if (model.function_extra_config) known = model.function_extra_config->enable_send_to_command_tool.value_or(false);
        if (co_await model_feature_flag(model.config_name, context, known, model.is_preset, services.model_config))
            tools.push_back(registry_tool(*registry, TN::send_to_command));
    }

    if (native_function_call) {
        auto update_fc = registry_tool(*registry, TN::edit_file_update_fc);
        auto document_fc = registry_tool(*registry, TN::edit_product_document_update_fc);
        auto diff_fc = registry_tool(*registry, TN::show_diff_fc);
        for (auto& tool : tools) {
            switch (tool->definition().tool) {
                case TN::edit_product_document_update: tool = document_fc; break;
                case TN::show_diff: tool = diff_fc; break;
                case TN::edit_file_update:
                    if (!force_update) tool = update_fc;
                    break;
                default: break;
            }
        }
    }

    if (extra && extra->replace_edit_tools_by_apply_patch.value_or(false))
        drop_names(tools, {TN::write_to_file, TN::edit_file_update, TN::edit_file_update_fc, TN::edit_file_fast_apply});
    else
        drop_names(tools, {TN::apply_patch});

    if (extra_names) {
        for (const auto& tool : registry->tools()) {
            const auto name = tool->definition().tool;
            if (!contains_text(*extra_names, tool_name_text(name))) continue;
            if (!has_tool(tools, name)) tools.push_back(tool);
        }
    }
    co_return tools;
}

namespace {

// The registry's tools for the agents of one turn; without a registry every list is empty.
class RegistryAgentToolBox final : public agent::AgentToolBox {
public:
    explicit RegistryAgentToolBox(std::shared_ptr<ModelConfigReader> model_config)
        : model_config_(std::move(model_config)) {}

    agent::AgentTool finish_tool(const agent::BuiltinAgent& agent, bool is_sub_agent) const override {
        auto registry = registry_or_log();
        return registry ? toolcall::finish_tool(*registry, tool_agent_of(agent), is_sub_agent) : nullptr;
    }
    agent::AgentToolList default_tools(const agent::BuiltinAgent& agent, const chat::AgentContext& context,
                                       const Extra& extra) const override {
        auto registry = registry_or_log();
        return registry ? toolcall::default_tools(*registry, tool_agent_of(agent), context, extra) : ToolList();
    }
    void adjust_tools_for_host(const chat::AgentContext& context, agent::AgentToolList& tools) const override {
        toolcall::adjust_tools_for_host(context, tools);
    }
    boost::asio::awaitable<agent::AgentToolList> tools(std::shared_ptr<const agent::BuiltinAgent> agent,
                                                       chat::AgentContext context, bool is_sub_agent,
                                                       Extra extra) const override {
        auto registry = registry_or_log();
        if (!registry || !agent) co_return ToolList();
        co_return kind_tools(*registry, tool_agent_of(*agent), context, is_sub_agent, extra);
    }
    boost::asio::awaitable<agent::AgentToolList> resolve_tools(
        std::shared_ptr<const agent::BuiltinAgent> agent, chat::AgentContext context, bool is_sub_agent,
        model::CustomModel model, bool native_function_call,
        std::optional<std::vector<std::string>> extra_names,
        std::shared_ptr<todo_list::TodoListService> todo_lists) const override {
        auto registry = registry_or_log();
        if (!registry || !agent) co_return ToolList();
        ToolResolveServices services{std::move(todo_lists), model_config_};
        co_return co_await toolcall::resolve_tools(std::move(registry), tool_agent_of(*agent), std::move(context),
                                                   is_sub_agent, std::move(model), native_function_call,
                                                   std::move(extra_names), std::move(services));
    }

private:
    static std::shared_ptr<const ToolRegistry> registry_or_log() {
        auto registry = tool_registry();
        if (registry) return *registry;
        CORVO_LOG_ERROR("[agent::AgentProvider] tool registry unavailable: {}", registry.error().display());
        return nullptr;
    }

    std::shared_ptr<ModelConfigReader> model_config_;
};

}  // namespace

agent::SharedAgentToolBox agent_tool_box(std::shared_ptr<ModelConfigReader> model_config) {
    return std::make_shared<RegistryAgentToolBox>(std::move(model_config));
}

std::vector<std::string> tool_list_names(const ToolList& tools) {
    std::vector<std::string> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) out.push_back(wire_name(tool));
    return out;
}

}  // namespace corvo::toolcall
