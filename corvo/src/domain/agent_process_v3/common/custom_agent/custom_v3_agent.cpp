#include "domain/agent_process_v3/common/custom_agent/custom_v3_agent.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"

#include <boost/json.hpp>

namespace corvo::agent_process_v3 {

namespace bj = boost::json;
namespace wf = agent_v3::workflow;

namespace {

constexpr std::string_view custom_sub_agent_key = "agent_vond_coder_custom_sub_agent";
constexpr std::uint8_t custom_sub_agent_prompt_kind = 3;
constexpr auto no_agent_type = static_cast<AgentType>(31);

bool has_parent(const V2RunTaskConfig& run_config) {
    return run_config.parent_agent_type && *run_config.parent_agent_type != no_agent_type;
}

}  // namespace

std::set<std::string> tool_groups_of(const agent::Agent& agent) {
    std::set<std::string> out;
    for (const auto& item : agent.built_in_tool_list) out.insert(item.value);
    return out;
}

CustomV3Agent::CustomV3Agent(wf::BuiltinAgentConfig config, std::optional<bj::value> definition_params, RoleDeps deps)
    : BuiltinConfigBase(std::move(config)), definition_params_(std::move(definition_params)), deps_(std::move(deps)) {}

std::string CustomV3Agent::tool_name() const {
    if (!config_.agent.unique_name.empty()) return config_.agent.unique_name;
    return wf::agent_tool_name(id());
}

wf::AgentRole CustomV3Agent::agent_role(bool is_sub_agent) const {
    return is_sub_agent ? wf::AgentRole::dev_sub : wf::AgentRole::dev_main;
}

boost::asio::awaitable<std::optional<wf::AgentToolDefinition>> CustomV3Agent::agent_tool_definition(
    std::shared_ptr<const wf::AgentEnvironment> env) const {
    wf::AgentToolDefinition out;
    out.name = tool_name();
    out.description = config_.agent.description;
    out.agent_id = id();
    out.parameters = definition_params_ ? *definition_params_ : config_.agent_tool_schema;
    auto spec = co_await per_model_agent_spec(deps_.model_manager, std::move(env), custom_sub_agent_prompt_kind);
    if (spec && spec->params) out.parameters = std::move(*spec->params);
    co_return out;
}

wf::RunOptions CustomV3Agent::run_options(std::shared_ptr<const wf::AgentEnvironment> env, bool is_sub_agent) const {
    const model::ModelExtraConfig* extra = extra_of(env.get());
    wf::RunOptions out = role_run_options(extra);
    out.sub_agent_route_enabled = extra && extra->v3_sub_agent_route_enable.value_or(false) ? 1 : 0;
    out.summary_return_after_error =
        is_sub_agent ? (!extra || extra->v3_sub_agent_summary_return_after_error.value_or(true) ? 1 : 0) : 0;
    out.parallel_agents_disabled = 1;
    out.is_top_level = is_sub_agent ? 0 : 1;
    return out;
}

boost::asio::awaitable<std::expected<void, std::string>> CustomV3Agent::add_role_tools(
    V2RunTaskConfig run_config, std::shared_ptr<const wf::AgentEnvironment> env,
    std::vector<std::shared_ptr<wf::CreatedAgent>>, std::shared_ptr<framework::tool::ToolBox> toolbox) const {
    auto source = role_tool_source(deps_, run_config);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const wf::AgentEnvironment* e = env.get();
    ToolBoxAssembly box(**source, extra_of(e), std::move(toolbox));
    const std::set<std::string> groups = tool_groups_of(config_.agent);
    auto has = [&](std::string_view group) { return groups.contains(std::string(group)); };

    if (has("readonly")) box.add({"SearchCodebase", "Glob", "LS", "Grep", "Read"});
    if (has("web_search")) add_web_tools(box);
    if (has("edit")) {
        box.add({"DeleteFile"});
        add_edit_tools(box);
    }
    if (has("terminal")) box.add({"RunCommand", "CheckCommandStatus", "StopCommand"});
    if (!(e && e->agent_context().is_worktree.value_or(false))) box.add({"GetDiagnostics"});
    if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
    if (!has_parent(run_config) && e) add_ask_user_question_tool(box, e);
    if (has("preview")) box.add({"OpenPreview"});
    box.add({"CompactFake"});
    if (!config_.agent.mcp_list.empty()) box.add({"run_mcp"});
    box.add({"Skill"});
    add_knowledge_tool(box);
    add_end_of_work_tool(box);

    co_return finished_role_tools(box);
}

std::shared_ptr<framework::prompt::PromptProvider> CustomV3Agent::prompt_provider(
    std::shared_ptr<const wf::AgentEnvironment>, const wf::FactoryServices& services, bool) const {
    return make_default_v3_prompt_provider(formatter_services_from(services));
}

wf::Created<std::shared_ptr<CustomV3Agent>> make_custom_v3_agent(agent::Agent stored, RoleDeps deps) {
    std::optional<std::string> text = deps.role_texts ? deps.role_texts(custom_sub_agent_key) : std::nullopt;
    if (!text)
        return std::unexpected(
            agent_v3::AgentV3Error::creation("role definition " + std::string(custom_sub_agent_key) + " is missing"));
    auto info = agent::parse_agent_prompt_info(*text);
    if (!info)
        return std::unexpected(agent_v3::AgentV3Error::creation(
            "role definition " + std::string(custom_sub_agent_key) + " cannot be read: " + info.error()));
    std::optional<bj::value> params;
    if (info->params) {
        auto schema = params_schema(*info->params, custom_sub_agent_key);
        if (!schema) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(schema.error())));
        params = std::move(*schema);
    }
    wf::BuiltinAgentConfig config;
    config.agent = std::move(stored);
    config.agent_tool_schema = bj::object{};
    agent::build_agent_tool_schema(config.agent_tool_schema);
    config.main_agent = true;
    config.builder_based = true;
    return std::make_shared<CustomV3Agent>(std::move(config), std::move(params), std::move(deps));
}

}  // namespace corvo::agent_process_v3
