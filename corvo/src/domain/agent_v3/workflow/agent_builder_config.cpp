#include "domain/agent_v3/workflow/agent_builder_config.hpp"

#include "domain/agent/agent_provider.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <set>

namespace corvo::agent_v3::workflow {

namespace bj = boost::json;

std::string agent_tool_name(std::string_view agent_id) { return "run_agent_" + std::string(agent_id); }

std::vector<std::string> ordered_unique(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::set<std::string_view> seen;
    for (const auto& name : names)
        if (seen.insert(name).second) out.push_back(name);
    return out;
}

boost::asio::awaitable<std::vector<std::shared_ptr<framework::tool::Tool>>> AgentBuilderConfig::tools(
    std::shared_ptr<const AgentEnvironment> env, bool builder_flag) const {
    if (!env) co_return std::vector<std::shared_ptr<framework::tool::Tool>>();
    co_return env->record_tools(entity(), builder_flag);
}

boost::asio::awaitable<std::optional<model::CustomModel>> AgentBuilderConfig::model_config_override(
    model::CustomModel) const {
    co_return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> AgentBuilderConfig::sub_agent_names(
    std::shared_ptr<const AgentEnvironment>, V2RunTaskConfig) const {
    co_return ordered_unique(member_agents());
}

AgentRole AgentBuilderConfig::agent_role(bool is_sub_agent) const {
    return is_sub_agent ? AgentRole::ui_builder_sub : AgentRole::ui_builder_main;
}

boost::asio::awaitable<std::optional<AgentToolDefinition>> AgentBuilderConfig::agent_tool_definition(
    std::shared_ptr<const AgentEnvironment>) const {
    bj::value schema = bj::object{};
    agent::build_agent_tool_schema(schema);
    AgentToolDefinition out;
    out.name = agent_tool_name(id());
    out.description = description();
    out.agent_id = id();
    out.parameters = std::move(schema);
    co_return out;
}

RunOptions AgentBuilderConfig::run_options(std::shared_ptr<const AgentEnvironment> env, bool) const {
    return default_run_options(env.get());
}

std::vector<framework::tool::ToolDefinition> AgentBuilderConfig::sub_agent_tool_definitions(
    std::shared_ptr<const AgentEnvironment> env, bool, const std::vector<std::shared_ptr<CreatedAgent>>& sub_agents) const {
    std::vector<framework::tool::ToolDefinition> out;
    if (run_options(std::move(env), false).sub_agent_route_enabled) return out;
    for (const auto& sub : sub_agents)
        if (sub && sub->tool_definition) out.push_back(*sub->tool_definition);
    return out;
}

boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> AgentBuilderConfig::create_toolbox(
    V2RunTaskConfig, std::shared_ptr<const AgentEnvironment>, std::vector<std::shared_ptr<CreatedAgent>>) const {
    co_return std::make_shared<framework::tool::ToolBox>();
}

boost::asio::awaitable<std::expected<void, std::string>> AgentBuilderConfig::add_role_tools(
    V2RunTaskConfig, std::shared_ptr<const AgentEnvironment>, std::vector<std::shared_ptr<CreatedAgent>>,
    std::shared_ptr<framework::tool::ToolBox>) const {
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> AgentBuilderConfig::build_toolbox(
    V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
    std::vector<std::shared_ptr<CreatedAgent>> sub_agents) const {
    auto made = co_await create_toolbox(run_config, env, sub_agents);
    if (!made) co_return made;
    std::shared_ptr<framework::tool::ToolBox> box = std::move(*made);
    agent::AgentRoleRoutine role = [this, run_config, env, sub_agents, box]() {
        return add_role_tools(run_config, env, sub_agents, box);
    };
    auto hooked = co_await config_agent_provider(*this, nullptr)->role_hook(std::move(role));
    if (!hooked) co_return std::unexpected(AgentV3Error::creation(std::move(hooked.error())));
    co_return box;
}

std::shared_ptr<agent::AgentProvider> config_agent_provider(const AgentBuilderConfig& config,
                                                            std::shared_ptr<const agent::AgentToolBox> tools) {
    agent::Agent record = config.entity();
    record.type = config.agent_type();
    record.name = config.name();
    record.agent_id = config.id();
    if (record.type == AgentType::custom_v3) return agent::provider_of_stored_agent(std::move(record), std::move(tools));
    return agent::provider_of_record(std::move(record), std::move(tools));
}

boost::asio::awaitable<void> AgentBuilderConfig::post_process_toolbox(std::shared_ptr<const AgentEnvironment> env,
                                                                      bool is_sub_agent,
                                                                      std::shared_ptr<framework::tool::ToolBox>& toolbox) const {
    if (is_sub_agent) {
        CORVO_LOG_DEBUG("[toolbox] post_process_toolbox, is_sub_agent={}, skip", is_sub_agent);
        co_return;
    }
    if (!env || !env->core_memory_type()) {
        CORVO_LOG_DEBUG("[toolbox] core memory disabled, not injecting ManageCoreMemory");
        co_return;
    }
    CORVO_LOG_DEBUG("[toolbox] core memory enabled, preparing to inject ManageCoreMemory");
    auto tool = adapter::manage_core_memory_tool();
    if (toolbox && toolbox.use_count() == 1) {
        CORVO_LOG_DEBUG("[toolbox] injecting ManageCoreMemory into toolbox");
        auto added = adapter::add_tool(*toolbox, std::move(tool));
        if (!added)
            CORVO_LOG_WARN("[toolbox] failed to inject ManageCoreMemory into toolbox: {}", added.error().text());
        co_return;
    }
    CORVO_LOG_WARN("[toolbox] cannot inject ManageCoreMemory, Arc has multiple owners");
}

std::shared_ptr<framework::prompt::PromptProvider> AgentBuilderConfig::prompt_provider(
    std::shared_ptr<const AgentEnvironment>, const FactoryServices& services, bool) const {
    return prompt_provider::plan_prompt_provider(id(), services.extensions.get());
}

std::optional<std::string> AgentBuilderConfig::model_config_name(const model::CustomModel&) const {
    return std::nullopt;
}

bool AgentBuilderConfig::is_worktree(std::shared_ptr<const AgentEnvironment> env) const {
    return env && env->agent_context().is_worktree.value_or(false);
}

boost::asio::awaitable<std::optional<AgentToolDefinition>> BuiltinConfigBase::agent_tool_definition(
    std::shared_ptr<const AgentEnvironment>) const {
    AgentToolDefinition out;
    out.name = agent_tool_name(config_.agent.agent_id);
    out.description = config_.agent.description;
    out.agent_id = config_.agent.agent_id;
    out.parameters = config_.agent_tool_schema;
    co_return out;
}

RunOptions default_run_options(const AgentEnvironment* env) {
    RunOptions out;
    std::optional<bool> summary;
    if (env) summary = model::extra_setting(env->model(), &model::ModelExtraConfig::v3_sub_agent_summary_return_after_error);
    out.summary_return_after_error = summary.value_or(true) ? 1 : 0;
    return out;
}

}  // namespace corvo::agent_v3::workflow
