/*
 * Creates an agent and, recursively, its sub-agents. For each one the factory finds the creator of
 * its type, obtains the configuration, derives the run configuration, builds the sub-agents, then
 * the tool box that may use them, and last the graph. Each child starts from its parent's run
 * configuration, and the whole tree shares one task, one handle and one ConfigRegistry. An error
 * at any step ends the creation of the whole tree.
 */
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/agent_v3/workflow/agent_build_input.hpp"

#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_v3/workflow/agents.hpp"
#include "domain/agent_v3/workflow/catalogue_tools.hpp"
#include "domain/agent_v3/workflow/model_providers.hpp"
#include "domain/toolcall/tool_registry.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>

namespace corvo::agent_v3::workflow {

namespace ft = framework::tool;

namespace {

// The environment wins, but only from 2 upwards; the model's value has no lower bound and is
// capped to 32 bits. With 8 from the environment and 5 from the model the result is 8; with 1 and
// 5 it is 5; with nothing and 5000000000 it is 4294967295.
std::uint32_t limit_of(std::optional<std::uint32_t> from_env, std::optional<std::uint64_t> from_model,
                       std::uint32_t fallback) {
    if (from_env && *from_env >= 2) return *from_env;
    if (from_model) return static_cast<std::uint32_t>(std::min<std::uint64_t>(*from_model, UINT32_MAX));
    return fallback;
}

// The agent's name fills both name fields and its alias becomes the note. The agent id travels
// only in the tag.
ft::ToolDefinition as_tool_definition(const AgentToolDefinition& agent) {
    ft::ToolDefinition out;
    out.name = agent.name;
    out.description = agent.description;
    out.tool_name = agent.name;
    out.note = agent.alias;
    out.tag = ft::tag::Agent{agent.agent_id};
    out.parameters = agent.parameters;
    return out;
}

// A kind given by name is reported as custom_v3, because that is the type whose creator it uses;
// the name itself does not appear.
std::string kind_text(const AgentKind& kind) {
    if (const auto* type = std::get_if<AgentType>(&kind)) return std::string(agent::agent_type_variant_name(*type));
    return std::string(agent::agent_type_variant_name(AgentType::custom_v3));
}

}  // namespace

// Of the whole input, only the checkpoint provider is passed on.
std::expected<std::shared_ptr<const framework::graph::CompiledGraph>, framework::core::AgentError> build_agent_graph(
    AgentRole kind, const AgentBuildInput& input) {
    return agents::subagent::build_agent_graph(kind, input.checkpoint_provider);
}

// A later configuration under the same name replaces the earlier one; whoever already holds the
// old one keeps it through its shared_ptr.
void ConfigRegistry::put(std::string name, SharedAgentBuilderConfig config) {
    std::lock_guard lock(mutex_);
    configs_.insert_or_assign(std::move(name), std::move(config));
}

// Returns a share, not a reference, so the result stays valid after the lock is released. An
// unknown name gives null.
SharedAgentBuilderConfig ConfigRegistry::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = configs_.find(name);
    return it == configs_.end() ? nullptr : it->second;
}

std::uint32_t max_concurrent_tasks(const model::CustomModel& model) {
    return limit_of(base::read_env(base::env::v3_max_concurrent_tasks).as_u32(),
                    model::extra_setting(model, &model::ModelExtraConfig::v3_max_concurrent_tasks),
                    default_max_concurrent_tasks);
}

std::uint32_t concurrent_task_timeout_secs(const model::CustomModel& model) {
    return limit_of(base::read_env(base::env::v3_concurrent_task_timeout).as_u32(),
                    model::extra_setting(model, &model::ModelExtraConfig::v3_concurrent_task_timeout),
                    default_concurrent_task_timeout_secs);
}

DefaultAgentFactory::DefaultAgentFactory(FactoryServices services, FactorySettings settings, GraphBuilder graphs)
    : services_(std::move(services)), settings_(std::move(settings)), graphs_(std::move(graphs)) {
    // Reads services_ and not the parameter, which has already been moved from.
    custom_tools_ = catalogue_tool_maker(services_.extensions);
    for (const auto& entry : builtin_config_registry())
        creators_.emplace(entry.type, builtin_config_builder(entry.type, services_.extensions));
}

// Replaces the creator that the constructor installed, if there is one.
// create_agent_with_depth_limit() reads creators_ without taking a lock here, so register before
// agents are created.
void DefaultAgentFactory::register_creator(AgentType type, ConfigBuilder builder) {
    creators_.insert_or_assign(type, std::move(builder));
}

boost::asio::awaitable<Created<std::unique_ptr<CreatedAgent>>> DefaultAgentFactory::create_agent(
    AgentKind kind, V2RunTaskConfig base, std::shared_ptr<const TaskEnvironment> task,
    std::shared_ptr<const TaskSharedHandle> handle) {
    co_return co_await create_agent_with_depth_limit(std::move(kind), std::move(base), std::move(task),
                                                     std::move(handle), 0);
}

boost::asio::awaitable<Created<std::unique_ptr<CreatedAgent>>> DefaultAgentFactory::create_agent_with_depth_limit(
    AgentKind kind, V2RunTaskConfig base, std::shared_ptr<const TaskEnvironment> task,
    std::shared_ptr<const TaskSharedHandle> handle, std::uint32_t level) {
    using Fail = std::unexpected<AgentCreationError>;
    if (level >= max_agent_depth)
        co_return Fail(AgentV3Error::creation("Reached maximum recursive depth limit " +
                                                  std::to_string(max_agent_depth) +
                                                  ", unable to create more sub-agents (current level: " +
                                                  std::to_string(level) + ")"));
    const bool is_sub_agent = level == 1;

    // An agent given by name keeps custom_v3 as its code, and its name serves as the id for the
    // creator.
    AgentType code = AgentType::custom_v3;
    std::string name;
    if (const auto* type = std::get_if<AgentType>(&kind)) {
        code = *type;
        // For example, ui_builder_coding becomes "vond_coding", which the creator then uses as the
        // id of the stored record.
        name = builtin_agent_name(code).value_or(std::string(agent_type_as_str(code)));
    } else {
        name = std::get<std::string>(kind);
    }

    auto creator = creators_.find(code);
    if (creator == creators_.end())
        co_return Fail(AgentV3Error::creation("agent " + kind_text(kind) + " not registered"));
    auto made = co_await creator->second(task->creator_input(), name);
    if (!made) co_return Fail(std::move(made.error()));
    SharedAgentBuilderConfig config = std::move(*made);
    // Stored before the sub-agents are built. The second entry below is needed only when the
    // configuration's own name differs from the one asked for.
    configs_->put(name, config);
    // The agent's runs (and its history requests) name it by the configuration's name.
    if (config->name() != name) configs_->put(config->name(), config);

    // The run configuration: the sub-agent form at level 1; at level 0 the same model choice
    // without a parent.
    V2RunTaskConfig run_config;
    if (services_.model_manager) {
        run_config = co_await for_sub_agent(base, config, *services_.model_manager);
        if (!is_sub_agent) {
            run_config.parent_agent_type = base.parent_agent_type;
            run_config.parent_model_name = base.parent_model_name;
        }
    } else {
        // Without a model manager the model choice of the base is kept as it is, and only the
        // agent type is set.
        run_config = base;
        run_config.agent_type = config->agent_type();
    }

    auto environment = task->agent_environment(config->as_any());
    auto prompt = config->prompt_provider(environment, services_, is_sub_agent);

    auto made_providers = detail::model_providers(settings_.openrouter_base_url, settings_.deepseek_base_url,
                                                  services_.raw_chat_model);
    if (!made_providers) co_return Fail(std::move(made_providers.error()));
    auto providers = std::move(*made_providers);

    const AgentRole graph_kind = config->agent_role(is_sub_agent);

    std::vector<std::shared_ptr<CreatedAgent>> sub_agents;
    const std::uint32_t child_level = level + 1;
    // Tested here so that an agent on the deepest level simply has no sub-agents, instead of
    // failing on the limit check above. With a limit of 2, level 0 builds children at level 1, and
    // those build none.
    if (child_level < max_agent_depth) {
        auto names = co_await config->sub_agent_names(environment, run_config);
        for (const auto& sub_name : ordered_unique(names)) {
            AgentKind sub_kind = sub_name;
            // A declared name from the built-in table becomes its type, so "vond_coding" turns
            // into ui_builder_coding. Any other name stays text and takes the custom_v3 route.
            if (auto type = builtin_type_of_name(sub_name)) sub_kind = *type;
            auto sub = co_await create_agent_with_depth_limit(std::move(sub_kind), run_config, task, handle,
                                                              child_level);
            if (!sub) co_return Fail(std::move(sub.error()));
            sub_agents.push_back(std::shared_ptr<CreatedAgent>(std::move(*sub)));
        }
    }

    // Has to follow the loop above, because the box is built from the finished sub-agents.
    auto toolbox = co_await config->build_toolbox(run_config, environment, sub_agents);
    if (!toolbox) co_return Fail(std::move(toolbox.error()));
    std::shared_ptr<ft::ToolBox> box = std::move(*toolbox);
    co_await config->post_process_toolbox(environment, is_sub_agent, box);
    // Comes after post-processing because the custom box is made from the current one and then
    // replaces it. Without an environment the custom list is ignored.
    if (run_config.custom_tool_list && environment) {
        auto registry = toolcall::tool_registry();
        if (!registry) co_return Fail(AgentV3Error::creation(registry.error().display()));
        auto custom = custom_toolbox(*run_config.custom_tool_list, *box, custom_tools_, run_config, *environment,
                                     registry->get());
        if (!custom) co_return Fail(AgentV3Error::creation(std::move(custom.error())));
        box = std::move(*custom);
    }

    auto out = std::make_unique<CreatedAgent>();
    // A reference into the agent being built, so what fill_build_input() writes lands directly in
    // the result.
    AgentBuildInput& parts = out->parts;
    parts.name = config->name();
    parts.label = config->label();
    parts.run_info = co_await config->agent_tool_definition(environment);
    fill_build_input(parts, {services_, configs_, config, run_config, environment, prompt, handle, sub_agents, providers,
                             graph_kind, is_sub_agent, box});

    if (!parts.has_model_client)
        co_return Fail(AgentV3Error::creation("llm not set for AgentBuilder"));
    // Checked before the graph is built, since build_agent_graph() passes on the checkpoint
    // provider.
    if (!parts.has_checkpointer) co_return Fail(AgentV3Error::creation("failed to get check_pointer"));
    // An input without a graph kind is accepted, and the agent's graph is then left unset.
    if (parts.graph_kind) {
        auto graph = graphs_(*parts.graph_kind, parts);
        if (!graph) co_return Fail(AgentV3Error::creation(graph.error().text()));
        out->graph = std::move(*graph);
    }
    if (!parts.providers) co_return Fail(AgentV3Error::creation("llm provider not set for agent"));
    if (!parts.prompt_provider) co_return Fail(AgentV3Error::creation("prompt provider not set for agent"));

    out->config = config;
    // Moved only now: the sub-agents, the tool box and the build input all read it before.
    out->run_config = std::move(run_config);
    out->environment = environment;
    out->is_sub_agent = is_sub_agent;
    // An agent whose configuration gives no tool definition is still returned, just without one.
    if (parts.run_info) out->tool_definition = as_tool_definition(*parts.run_info);
    co_return out;
}

}  // namespace corvo::agent_v3::workflow
