#pragma once
// The tools an agent offers the model: the default list, each kind's own list and finishing tool,
// and `resolve_tools`, which adapts a kind's list to the user's todo setting, the model's switches
// and native function calling. Tools are shared registry objects; a list holds pointers, in order.

#include "domain/agent/agent_provider.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/tool_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

using ToolList = std::vector<SharedTool>;

// The agent asked for its tools: its record (the catalogue's for a built-in kind, the stored one
// for a custom agent) and the schema of its `agent_finish` when it runs as a sub-agent.
struct ToolAgent {
    agent::Agent record;
    std::optional<boost::json::value> finish_schema;
};

// The catalogue's agent of the kind; a kind without a catalogue entry gets a bare record of it.
ToolAgent tool_agent_of_kind(agent_v3::AgentType kind);
// The agent a provider serves: its record and finish schema.
ToolAgent tool_agent_of(const agent::BuiltinAgent& agent);

// The registry's tool of that name. A missing one is a defect of the built-in tool data: it throws
// std::logic_error naming the tool.
SharedTool registry_tool(const ToolRegistry& registry, ToolName name);

// The default tool list's names, in order (17).
const std::array<ToolName, 17>& default_tool_names();

// True when AI_NATIVE_ENV names a plugin host.
bool is_plugin_host();

// A plugin host drops todo_write, open_preview, web_search, manage_core_memory and file_search; a
// worktree drops search_codebase.
void adjust_tools_for_host(const chat::AgentContext& context, ToolList& tools);

// The multi-agent read hand-off of a kind under the model's switches.
using agent::add_reader_member;
using agent::multi_agent_read_applies;
std::optional<ToolList> apply_multi_agent_read_handoff(agent_v3::AgentType kind,
                                                       const std::optional<model::ModelExtraConfig>& extra,
                                                       const ToolList& tools);

// The agent's sub-agent ids: its members, with "reader" added by the hand-off for builder,
// builder_with_mcp, ui_builder_dev (as builder) and a custom agent with the readonly group.
std::vector<std::string> member_ids(const ToolAgent& agent, const std::optional<model::ModelExtraConfig>& extra);

// The built-in agents among the sub-agent ids, in catalogue order, each once; ids of custom
// agents and of nothing are left out.
std::vector<const agent::BuiltinAgent*> member_agents(const ToolAgent& agent,
                                                      const std::optional<model::ModelExtraConfig>& extra);

// The default tools for the context, `run_agent` first when the agent has sub-agents.
ToolList default_tools(const ToolRegistry& registry, const ToolAgent& agent, const chat::AgentContext& context,
                       const std::optional<model::ModelExtraConfig>& extra);

// A new `agent_finish` for a sub-agent run (its own schema unless the agent gives one), else the
// shared `finish`; chat always ends with `response_to_user`.
SharedTool finish_tool(const ToolRegistry& registry, const ToolAgent& agent, bool is_sub_agent);

// The kind's own list, before `resolve_tools` adapts it.
ToolList kind_tools(const ToolRegistry& registry, const ToolAgent& agent, const chat::AgentContext& context,
                    bool is_sub_agent, const std::optional<model::ModelExtraConfig>& extra);

// What `resolve_tools` asks of others: the todo switch (an absent service counts as off) and the
// model configuration for the command-input feature.
struct ToolResolveServices {
    std::shared_ptr<todo_list::TodoListService> todo;
    std::shared_ptr<ModelConfigReader> model_config;
};

// The turn's tools: the kind's list, todo_write by kind and todo switch, send_to_command when the
// list can check commands and the model offers command input, the function-calling variants in
// native mode, apply_patch or the file-writing tools by the model's switch, then the registry's
// tools named in `extra_names` that the list lacks, in registry order.
boost::asio::awaitable<ToolList> resolve_tools(std::shared_ptr<const ToolRegistry> registry, ToolAgent agent,
                                               chat::AgentContext context, bool is_sub_agent,
                                               model::CustomModel model, bool native_function_call,
                                               std::optional<std::vector<std::string>> extra_names,
                                               ToolResolveServices services);

// The agents' tools from the registry, for the providers of a turn.
agent::SharedAgentToolBox agent_tool_box(std::shared_ptr<ModelConfigReader> model_config = nullptr);

// The wire names of the tools, in order.
std::vector<std::string> tool_list_names(const ToolList& tools);

}  // namespace corvo::toolcall
