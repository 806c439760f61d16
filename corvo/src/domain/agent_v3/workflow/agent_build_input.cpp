#include "domain/agent_v3/workflow/agent_build_input.hpp"

#include "domain/agent_v3/agents/definition/agent_definition_settings.hpp"
#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/workflow/agent_history.hpp"
#include "domain/agent_v3/workflow/agent_run_parts.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"

#include <algorithm>
#include <string>

namespace corvo::agent_v3::workflow {

namespace ft = framework::tool;

void fill_build_input(AgentBuildInput& parts, const BuildInputSources& in) {
    parts.toolbox = in.box;
    parts.has_model_client = true;
    parts.planning_switches = in.config->planning_switches();
    parts.agent_run_store =
        in.services.agent_runs ? std::make_shared<agent_run_provider::AgentRunStore>(in.services.agent_runs) : nullptr;
    parts.history_provider =
        make_agent_history_store(in.services.history, in.configs, in.run_config, in.services.raw_chat_model);
    parts.prompt_provider = in.prompt;
    parts.shared_handle = in.handle;
    parts.run_options = in.config->run_options(in.environment, in.is_sub_agent);
    const model::CustomModel& settings_model = in.environment ? in.environment->model() : in.run_config.gen_task_context.model_info;
    if (auto settings = agents::definition::agent_definition_settings(in.config->agent_type(), settings_model)) {
        // The agent type's own settings, with the factory's tool-trimming switch.
        settings->tool_trimming = parts.run_options.switch_2 != 0;
        parts.run_options = agents::definition::to_run_options(*settings);
    }
    parts.native_function_call = in.run_config.enable_native_function_call;
    parts.sub_agent_tools = in.config->sub_agent_tool_definitions(in.environment, in.is_sub_agent, in.sub_agents);
    parts.sub_agents = in.sub_agents;
    parts.providers = in.providers;
    parts.extensions = framework::TypeRegistry::child_of(in.services.extensions);
    parts.extensions->set_global<SharedAgentBuilderConfig>(in.config);
    parts.extensions->set_global<std::shared_ptr<ConfigRegistry>>(in.configs);
    if (in.environment) parts.extensions->set_global<std::shared_ptr<const AgentEnvironment>>(in.environment);
    {
        auto definition = std::make_shared<agents::definition::SubAgentDefinition>();
        definition->name = parts.name;
        definition->agent_id = parts.label;
        definition->settings = agents::definition::from_run_options(parts.run_options);
        definition->model_name = settings_model.model_name;
        definition->native_function_call = parts.native_function_call;
        definition->agent_type = std::string(agent_type_as_str(in.config->agent_type()));
        if (in.run_config.parent_agent_type) definition->parent_agent_type = std::string(agent_type_as_str(*in.run_config.parent_agent_type));
        definition->parent_model_name = in.run_config.parent_model_name;
        parts.extensions->set_global<agents::definition::SharedSubAgentDefinition>(std::move(definition));
    }
    if (in.services.model_manager) parts.extensions->set_global<std::shared_ptr<model::SharedModelManager>>(in.services.model_manager);
    const model::CustomModel& agent_model = in.environment ? in.environment->model() : in.run_config.gen_task_context.model_info;
    parts.max_concurrent_tasks = max_concurrent_tasks(agent_model);
    parts.concurrent_task_timeout_secs = concurrent_task_timeout_secs(agent_model);
    std::vector<const ft::Tool*> listed;
    for (const auto& tool : in.box->tools()) {
        if (std::find(listed.begin(), listed.end(), tool.get()) != listed.end()) continue;  // an alias
        listed.push_back(tool.get());
        ft::ToolDefinition definition;
        definition.name = tool->name();
        definition.description = tool->description();
        definition.tool_name = tool->name();
        definition.parameters = tool->parameters();
        // The Task tool hands work to the sub-agent its call names: the supervisor routes it.
        if (definition.name == tools::task_tool_name) definition.tag = ft::tag::Agent{};
        parts.tool_definitions.push_back(std::move(definition));
    }
    parts.graph_kind = in.graph_kind;
    attach_run_parts(parts);
}

}  // namespace corvo::agent_v3::workflow
