#include "domain/agent_process_v3/vond/vond_roles.hpp"

#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_provider.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/model/model_switches.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <array>

namespace corvo::agent_process_v3 {

namespace wf = agent_v3::workflow;
using toolcall::ToolName;

namespace {

constexpr std::array<VondRoleIdentity, 7> identities = {{
    {"vond_builder", "VOND Builder", AgentType::vond_builder, std::nullopt},
    {"ProfessionalDevelopmentTask", "Dev Agent", AgentType::vond_builder_dev, "agent_dev_builder"},
    {"WebDevelopmentTask", "Web Development Agent", AgentType::vond_builder_web_development,
     "agent_vond_builder_web_development"},
    {"DocumentTask", "Document Agent", AgentType::vond_builder_document, "agent_ui_builder_requirement"},
    {"ProjectPreparationTask", "Project Preparation Agent", AgentType::vond_builder_project_preparation,
     "agent_ui_builder_project_preparation"},
    {"vond_coder", "VOND Coder", AgentType::vond_coder, std::nullopt},
    {"search", "Search Agent", AgentType::search, "agent_vond_coder_search_agent"},
}};

constexpr std::uint8_t search_agent_prompt_kind = 1;

bool in_worktree(const wf::AgentEnvironment* env) { return env && env->agent_context().is_worktree.value_or(false); }

bool is_internal_user(const wf::AgentEnvironment* env) {
    return env && env->agent_context().user_info.is_internal.value_or(false);
}

// The master's sub-agent routing: the model's switch, on when unset or without configuration.
std::uint8_t master_routing(const model::ModelExtraConfig* extra) {
    return !extra || extra->v3_sub_agent_route_enable.value_or(true) ? 1 : 0;
}

void add_integration_tools(ToolBoxAssembly& box, const wf::AgentEnvironment* env) {
    if (is_internal_user(env)) {
        box.add_optional_builtin({ToolName::get_preview_console_logs, ToolName::init_env});
        return;
    }
    box.add_optional_builtin({ToolName::supabase_get_project, ToolName::supabase_apply_migration,
                              ToolName::supabase_get_tables, ToolName::stripe_get_config, ToolName::get_llm_config,
                              ToolName::get_preview_console_logs});
    if (!in_worktree(env)) box.add_optional_builtin({ToolName::deploy_to_remote});
    box.add_optional_builtin({ToolName::init_env});
}

void add_commands(ToolBoxAssembly& box) { box.add({"RunCommand", "CheckCommandStatus", "StopCommand"}); }

void add_diagnostics(ToolBoxAssembly& box, const wf::AgentEnvironment* env) {
    if (!in_worktree(env)) box.add({"GetDiagnostics"});
}

const std::array<ToolName, 15> browser_tools = {
    ToolName::browser_navigate,        ToolName::browser_navigate_back, ToolName::browser_tabs,
    ToolName::browser_snapshot,        ToolName::browser_take_screenshot, ToolName::browser_click,
    ToolName::browser_hover,           ToolName::browser_type,          ToolName::browser_select_option,
    ToolName::browser_press_key,       ToolName::browser_get_attribute, ToolName::browser_scroll,
    ToolName::browser_console_messages, ToolName::browser_network_requests, ToolName::browser_wait_for,
};

}  // namespace

const VondRoleIdentity& vond_role_identity(VondRoleKind kind) { return identities[static_cast<std::size_t>(kind)]; }

std::optional<VondRoleKind> vond_role_kind_of(AgentType type) { return role_kind_of<VondRoleKind>(identities, type); }

bool names_product_document(const std::vector<wf::RequestMention>& mentions) {
    return std::any_of(mentions.begin(), mentions.end(), [](const wf::RequestMention& m) {
        return m.path.find(".vemo/documents/") != std::string::npos && m.path.ends_with(".md");
    });
}

std::vector<std::string> vond_builder_member_filter(const std::vector<std::string>& members, bool dev_builder,
                                                    bool web_development, bool search, bool product_document) {
    std::vector<std::string> out;
    for (const auto& name : members) {
        if (name == "ProfessionalDevelopmentTask" && (product_document || !dev_builder)) continue;
        if (name == "WebDevelopmentTask" && !web_development) continue;
        if (name == "DocumentTask" && product_document && web_development) continue;
        if (name == "search" && !search) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

VondRole::VondRole(VondRoleKind kind, wf::BuiltinAgentConfig config, RoleDeps deps,
                   std::optional<wf::BuiltinAgentConfig> companion)
    : BuiltinConfigBase(std::move(config)), kind_(kind), deps_(std::move(deps)), companion_(std::move(companion)) {}

boost::asio::awaitable<std::vector<std::string>> VondRole::sub_agent_names(std::shared_ptr<const wf::AgentEnvironment> env,
                                                                         V2RunTaskConfig run_config) const {
    if (kind_ == VondRoleKind::coder_master) {
        const model::ModelExtraConfig* extra = extra_of(env.get());
        if (extra && extra->v3_vond_coder_disable_sub_agents.value_or(false)) co_return std::vector<std::string>();
        co_return wf::ordered_unique(member_agents());
    }
    if (kind_ != VondRoleKind::builder_master)
        co_return co_await BuiltinConfigBase::sub_agent_names(std::move(env), std::move(run_config));
    std::optional<model::ConfigExtraConfig> switches;
    if (deps_.model_manager && env) {
        auto locked = co_await deps_.model_manager->read();
        switches = plan::configuration_switches(*locked, env->agent_context(), env->model());
    }
    const bool dev = switches && switches->enable_dev_builder.value_or(false);
    const bool web = switches && switches->enable_web_development_agent.value_or(false);
    const bool search = switches && switches->enable_search_agent.value_or(false);
    const bool document = env && names_product_document(env->mentions());
    co_return vond_builder_member_filter(member_agents(), dev, web, search, document);
}

wf::AgentRole VondRole::agent_role(bool) const {
    switch (kind_) {
        case VondRoleKind::builder_master: return wf::AgentRole::vond_builder_main;
        case VondRoleKind::coder_master: return wf::AgentRole::dev_main;
        case VondRoleKind::search: return wf::AgentRole::dev_sub;
        default: return wf::AgentRole::vond_builder_sub;
    }
}

boost::asio::awaitable<std::optional<wf::AgentToolDefinition>> VondRole::agent_tool_definition(
    std::shared_ptr<const wf::AgentEnvironment> env) const {
    wf::AgentToolDefinition out = role_tool_definition(vond_role_identity(kind_).id, config_);
    if (kind_ == VondRoleKind::search) {
        if (auto spec = co_await per_model_agent_spec(deps_.model_manager, std::move(env), search_agent_prompt_kind)) {
            out.description = std::move(spec->description);
            if (spec->params) out.parameters = std::move(*spec->params);
        }
    }
    co_return out;
}

wf::RunOptions VondRole::run_options(std::shared_ptr<const wf::AgentEnvironment> env, bool) const {
    const model::ModelExtraConfig* extra = extra_of(env.get());
    wf::RunOptions out = role_run_options(extra);
    out.is_top_level = 0;
    const std::uint8_t summary = !extra || extra->v3_sub_agent_summary_return_after_error.value_or(true) ? 1 : 0;
    const std::uint8_t parallel = extra && extra->v3_parallel_agents_disabled.value_or(false) ? 1 : 0;
    switch (kind_) {
        case VondRoleKind::builder_master:
            out.sub_agent_route_enabled = master_routing(extra);
            out.summary_return_after_error = 0;
            out.parallel_agents_disabled = parallel;
            break;
        case VondRoleKind::coder_master:
            out.plan_mode_enabled = extra && extra->v3_vond_coder_disable_plan_mode.value_or(false) ? 0 : 1;
            out.sub_agent_route_enabled = master_routing(extra);
            out.summary_return_after_error = 0;
            out.parallel_agents_disabled = parallel;
            break;
        case VondRoleKind::search:
            out.sub_agent_route_enabled = extra && extra->v3_sub_agent_route_enable.value_or(false) ? 1 : 0;
            out.summary_return_after_error = summary;
            out.parallel_agents_disabled = parallel;
            out.switch_10 = 0;
            break;
        default:
            out.sub_agent_route_enabled = 1;
            out.summary_return_after_error = summary;
            out.parallel_agents_disabled = 1;
            if (kind_ == VondRoleKind::document || kind_ == VondRoleKind::project_preparation) out.switch_10 = 0;
            break;
    }
    return out;
}

boost::asio::awaitable<std::expected<void, std::string>> VondRole::add_role_tools(
    V2RunTaskConfig run_config, std::shared_ptr<const wf::AgentEnvironment> env,
    std::vector<std::shared_ptr<wf::CreatedAgent>> sub_agents, std::shared_ptr<framework::tool::ToolBox> toolbox) const {
    auto source = role_tool_source(deps_, run_config);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const wf::AgentEnvironment* e = env.get();
    ToolBoxAssembly box(**source, extra_of(e), std::move(toolbox));

    switch (kind_) {
        case VondRoleKind::builder_master: {
            if (run_options(env, false).sub_agent_route_enabled) add_task_tool(box, sub_agents, deps_.services);
            const bool web_sub = std::any_of(sub_agents.begin(), sub_agents.end(), [](const auto& sub) {
                return sub && sub->tool_definition && sub->tool_definition->name == "WebDevelopmentTask";
            });
            if (web_sub && e && names_product_document(e->mentions())) {
                box.add({"CompactFake"});
                add_end_of_work_tool(box);
                break;
            }
            add_search_and_read(box);
            add_web_tools(box);
            add_commands(box);
            add_diagnostics(box, e);
            if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
            box.add({"OpenPreview", "CompactFake"});
            add_end_of_work_tool(box);
            box.add({"DeleteFile"});
            add_edit_tools(box);
            add_integration_tools(box, e);
            add_skill_tool(box);
            add_knowledge_tool(box);
            add_ask_user_question_tool(box, e);
            break;
        }
        case VondRoleKind::builder_dev:
        case VondRoleKind::web_development:
            add_search_and_read(box);
            add_web_tools(box);
            box.add({"DeleteFile"});
            add_edit_tools(box);
            add_commands(box);
            add_diagnostics(box, e);
            if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
            box.add({"OpenPreview", "CompactFake"});
            add_complete_if_enabled(box);
            if (kind_ == VondRoleKind::web_development) add_integration_tools(box, e);
            break;
        case VondRoleKind::document:
            search_tool_set(box);
            add_web_tools(box);
            box.add({"SearchCodebase", "Glob", "LS", "Grep", "Read", "CompactFake", "write_to_product_document"});
            box.add_required_builtin(ToolName::edit_product_document_update,
                                     "Failed to add edit_product_document_update tool");
            add_complete_if_enabled(box);
            break;
        case VondRoleKind::project_preparation:
            add_search_and_read(box);
            box.add({"CompactFake"});
            add_commands(box);
            add_edit_tools(box);
            box.add_required_builtin(ToolName::init_env, "Failed to add init_env tool");
            add_complete_if_enabled(box);
            break;
        case VondRoleKind::coder_master: {
            if (run_options(env, false).sub_agent_route_enabled) add_task_tool(box, sub_agents, deps_.services);
            add_search_and_read(box);
            add_web_tools(box);
            add_commands(box);
            add_diagnostics(box, e);
            box.add({"DeleteFile"});
            add_edit_tools(box);
            if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
            box.add({"ExitPlanMode"});
            add_ask_user_question_tool(box, e);
            box.add({"OpenPreview", "CompactFake"});
            add_end_of_work_tool(box);
            box.add({"run_mcp"});
            if (box.is_on(&model::ModelExtraConfig::enable_browser_tools))
                for (ToolName code : browser_tools) box.add_optional_builtin({code});
            add_skill_tool(box);
            add_knowledge_tool(box);
            break;
        }
        case VondRoleKind::search:
            add_search_and_read(box);
            box.add({"CompactFake"});
            if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
            add_complete_if_enabled(box);
            break;
    }
    co_return finished_role_tools(box);
}

std::shared_ptr<framework::prompt::PromptProvider> VondRole::prompt_provider(std::shared_ptr<const wf::AgentEnvironment>,
                                                                             const wf::FactoryServices& services,
                                                                             bool) const {
    switch (kind_) {
        case VondRoleKind::coder_master:
        case VondRoleKind::search: return make_default_v3_prompt_provider(formatter_services_from(services));
        default: return make_vond_builder_prompt_provider(formatter_services_from(services));
    }
}

wf::PlanningSwitches VondRole::planning_switches() const {
    if (kind_ == VondRoleKind::builder_dev) return {0, 0, 2};
    if (kind_ == VondRoleKind::web_development) return {0, 0, 3};
    return {0, 0, 1};
}

std::optional<std::string> VondRole::model_config_name(const model::CustomModel& parent_model) const {
    switch (kind_) {
        case VondRoleKind::builder_dev: return std::string("dev_builder");
        case VondRoleKind::web_development: {
            std::string name =
                sub_agent_model_config_name(parent_model, "vond_builder_web_development", "web_development_agent");
            CORVO_LOG_INFO("web_development_agent model_config_name: {}", name);
            return name;
        }
        case VondRoleKind::document: {
            std::string name = sub_agent_model_config_name(parent_model, "vond_builder_document", "document_agent");
            CORVO_LOG_INFO("document_agent model_config_name: {}", name);
            return name;
        }
        case VondRoleKind::search: return sub_agent_model_config_name(parent_model, "search", "search_agent");
        default: return std::nullopt;
    }
}

wf::Created<std::shared_ptr<VondRole>> make_vond_role(VondRoleKind kind, RoleDeps deps) {
    const VondRoleIdentity& identity = vond_role_identity(kind);
    if (!identity.definition_key) {
        std::vector<std::string> members;
        if (kind == VondRoleKind::builder_master)
            members = {"DocumentTask", "search", "WebDevelopmentTask", "ProfessionalDevelopmentTask"};
        else
            members = {"search"};
        auto config =
            main_agent_config(identity.display_name, identity.id, identity.type, std::move(members), deps.role_texts);
        if (!config) return std::unexpected(std::move(config.error()));
        config->agent.unique_name = std::string(identity.id);
        return std::make_shared<VondRole>(kind, std::move(*config), std::move(deps));
    }
    SubAgentIdentity sub;
    sub.id = identity.id;
    sub.display_name = identity.display_name;
    sub.type = identity.type;
    sub.definition_key = *identity.definition_key;
    sub.schema = kind == VondRoleKind::search ? SchemaRule::as_given : SchemaRule::completed;
    auto config = sub_agent_config(sub, deps.role_texts);
    if (!config) return std::unexpected(std::move(config.error()));
    std::optional<wf::BuiltinAgentConfig> companion;
    if (kind == VondRoleKind::builder_dev) {
        auto builder = main_agent_config("Builder", "builder_v3", AgentType::builder_v3, {}, deps.role_texts);
        if (!builder) return std::unexpected(std::move(builder.error()));
        companion = std::move(*builder);
    }
    return std::make_shared<VondRole>(kind, std::move(*config), std::move(deps), std::move(companion));
}

}  // namespace corvo::agent_process_v3
