#pragma once
// What every role reads besides its record (its tool source, the factory's services by type, the
// model manager, the role definition texts) and the steps the roles share: a main agent's record
// and a sub-agent's from its definition text, the start and end of a tool box, the run options
// and tool definition the roles start from, the todo-list decision, the model configuration of
// the turn, and the per-model agent tool spec.

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_process_v3/common/utils/tool_sets.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/model/model_manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

// Makes the tool source of one tool box, for the run configuration it is built for.
using ToolSourceMaker = std::function<std::unique_ptr<RoleToolSource>(const V2RunTaskConfig& run_config)>;

// The catalogue source over the factory's services and the tool-call layer's registry; a registry
// that cannot be built gives a source without built-in tools (their absence fails the box).
ToolSourceMaker catalogue_tool_source(std::shared_ptr<const framework::TypeRegistry> services);

// A built-in role's identity: its id, display name and agent type.
struct RoleIdentity {
    std::string_view id;
    std::string_view display_name;
    AgentType type;
};

// The kind whose entry of a role table (indexed by kind) has the agent type.
template <class Kind, class Identity, std::size_t N>
std::optional<Kind> role_kind_of(const std::array<Identity, N>& identities, AgentType type) {
    for (std::size_t i = 0; i < N; ++i)
        if (identities[i].type == type) return static_cast<Kind>(i);
    return std::nullopt;
}

struct RoleDeps {
    ToolSourceMaker tool_source;
    std::shared_ptr<const framework::TypeRegistry> services;
    std::shared_ptr<model::SharedModelManager> model_manager;  // null: no per-model lookups
    agent::RoleTextLookup role_texts = agent::builtin_role_texts();
};

// A built-in agent's record as a main agent's configuration (not builder based); fails with
// "Agent creation failed: " and the reason.
agent_v3::workflow::Created<agent_v3::workflow::BuiltinAgentConfig> main_agent_config(
    std::string_view display_name, std::string_view id, AgentType type, std::vector<std::string> sub_agents,
    const agent::RoleTextLookup& texts);

// The tool source a role's box is filled from, made for the run; none is the error "no tool
// source for the role".
std::expected<std::unique_ptr<RoleToolSource>, std::string> role_tool_source(const RoleDeps& deps,
                                                                             const V2RunTaskConfig& run_config);
// The filled box, or the creation failure naming its first missing built-in tool.
agent_v3::workflow::Created<std::shared_ptr<framework::tool::ToolBox>> finished_role_toolbox(ToolBoxAssembly& box);
// The outcome of a role's hook: success, or the first missing built-in tool.
std::expected<void, std::string> finished_role_tools(ToolBoxAssembly& box);
// AskUserQuestion as the environment's ask-question settings and vond mode allow (none without one).
void add_ask_user_question_tool(ToolBoxAssembly& box, const agent_v3::workflow::AgentEnvironment* env);

// The run options a role starts from: the configured compaction strategy, the dummy tool unless the
// model turns it off, plan mode off, switches 1, 2, 5 and 10 on; the rest as RunOptions has them.
agent_v3::workflow::RunOptions role_run_options(const model::ModelExtraConfig* extra);

// The role offered to a parent under `id` (also its agent id), with its record's description and
// agent-as-tool schema.
agent_v3::workflow::AgentToolDefinition role_tool_definition(std::string_view id,
                                                             const agent_v3::workflow::BuiltinAgentConfig& config);

// The tools without a finish tool ("finish", "agent_finish"), for the roles that end without one.
void drop_finish_tools(std::vector<std::shared_ptr<framework::tool::Tool>>& tools);

// The turn's model configuration; null when the environment or the configuration is absent.
const model::ModelExtraConfig* extra_of(const agent_v3::workflow::AgentEnvironment* env);

// The todo-list decision: the model turning todo lists off wins; else the service's answer (no
// service, or no environment, is off).
boost::asio::awaitable<bool> role_todo_enabled(std::shared_ptr<const framework::TypeRegistry> services,
                                               std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env);

// The text of a cumulative compaction strategy ("micro_compact_only", ...).
std::string compaction_strategy_text(model::CumulativeCompactionStrategy strategy);
// The strategy text of the turn's configuration, or the empty text.
std::string configured_compaction_strategy(const model::ModelExtraConfig* extra);

// A definition text's "params" as a JSON schema: a text holding JSON is parsed, any other value
// is taken as it stands; an error names the key.
std::expected<boost::json::value, std::string> params_schema(const boost::json::value& params, std::string_view key);

// How a sub-agent's input schema comes from its definition's "params".
enum class SchemaRule : std::uint8_t {
    completed,  // "params" (or nothing) completed with the "instruction" property
    as_given,   // "params" unchanged; a definition without them is an error
};

struct SubAgentIdentity {
    std::string_view id;  // also its tool name
    std::string_view display_name;
    AgentType type;
    std::string_view definition_key;
    SchemaRule schema = SchemaRule::completed;
};

// The sub-agent's record from its definition text (description, input schema; the "response" is
// kept with the record), both flags cleared. A missing or unreadable text, or missing "params"
// where they are required, fails with "Agent creation failed: " and the reason.
agent_v3::workflow::Created<agent_v3::workflow::BuiltinAgentConfig> sub_agent_config(
    const SubAgentIdentity& identity, const agent::RoleTextLookup& texts);

// The agent tool spec of the turn's model for a vond coder prompt kind (1 search agent, 3 custom
// sub-agent), from the model manager; nothing when there is none or it does not read.
boost::asio::awaitable<std::optional<agent::AgentPromptInfo>> per_model_agent_spec(
    std::shared_ptr<model::SharedModelManager> manager, std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env,
    std::uint8_t prompt_kind);

// A supervisor's Task tool over its sub-agents, in order: each listed by its definition as a tool
// (else its own name and description) and the tools of its tool box; the model's per-type
// definition of the tool is asked through the services' RemoteToolDefinitions when they hold one.
// A tool that cannot be made is dropped like any other, with its reason.
void add_task_tool(ToolBoxAssembly& box, const std::vector<std::shared_ptr<agent_v3::workflow::CreatedAgent>>& sub_agents,
                   const std::shared_ptr<const framework::TypeRegistry>& services);

// The model configuration name a sub-agent runs with: the entry of `v3_sub_agent_model_config_names`
// under `type_key`, else `fallback`.
std::string sub_agent_model_config_name(const model::CustomModel& model, std::string_view type_key,
                                        std::string_view fallback);

}  // namespace corvo::agent_process_v3
