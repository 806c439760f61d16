#pragma once
// The interface through which each kind of v3 agent tells the factory how it is built: the agent
// record accessors, then its own operations (sub-agents, role, tool definition as a sub-agent, run
// options, tool box and its post-processing, prompt provider, planning switches, model choice),
// with the defaults most configurations share. Also the built-in configuration record, the
// registry of configuration builders by agent type, and two naming rules others share.

#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/workflow/agent_environment.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace corvo::agent {
class AgentProvider;
class AgentToolBox;
}  // namespace corvo::agent

namespace corvo::agent_v3::workflow {

struct CreatedAgent;
class FactoryServices;

// Agent creation fails with the v3 agent's error: "Agent creation failed: " for every failure but
// a provider registration ("LLM provider error: ").
using AgentCreationError = AgentV3Error;

template <class T>
using Created = std::expected<T, AgentCreationError>;

// The role an agent plays, as the graph and the prompts read it.
enum class AgentRole : std::uint8_t {
    ui_builder_main,
    ui_builder_sub,
    dev_main,
    dev_sub,
    vond_builder_main,
    vond_builder_sub,
};

// The run options the factory copies into the agent's planning configuration.
struct RunOptions {
    std::string compaction_strategy = "default";
    std::uint8_t switch_1 = 1;
    std::uint8_t switch_2 = 1;
    std::uint8_t dummy_tool_enabled = 1;
    std::uint8_t plan_mode_enabled = 0;
    std::uint8_t switch_5 = 0;
    std::uint8_t sub_agent_route_enabled = 0;  // sub-agents reached through the Task tool
    std::uint8_t summary_return_after_error = 1;
    std::uint8_t parallel_agents_disabled = 1;
    std::uint8_t is_top_level = 0;
    std::uint8_t switch_10 = 0;
    bool operator==(const RunOptions&) const = default;
};

// Three bytes copied into the agent's planning configuration.
using PlanningSwitches = std::array<std::uint8_t, 3>;

// How an agent is offered to its parent as a tool.
struct AgentToolDefinition {
    std::string name;
    std::string description;
    std::optional<std::string> alias;
    std::uint8_t kind = 3;
    std::string agent_id;
    boost::json::value parameters;
    bool operator==(const AgentToolDefinition&) const = default;
};

// "run_agent_" followed by the agent id.
std::string agent_tool_name(std::string_view agent_id);

// Names in order, duplicates removed (the first kept).
std::vector<std::string> ordered_unique(const std::vector<std::string>& names);

class AgentBuilderConfig : public std::enable_shared_from_this<AgentBuilderConfig> {
public:
    virtual ~AgentBuilderConfig() = default;

    // ---- the agent record ----
    virtual const agent::Agent& entity() const = 0;
    const agent::Agent& entity_ref() const { return entity(); }
    virtual AgentType agent_type() const { return entity().type; }
    virtual std::uint8_t flag_a() const = 0;  // main agent
    virtual std::string name() const { return entity().name; }
    virtual std::string tool_name() const { return entity().unique_name; }
    virtual std::string id() const { return entity().agent_id; }
    virtual std::optional<std::string> extra_text() const { return std::nullopt; }
    virtual std::uint8_t flag_b() const = 0;  // builder based
    virtual std::string description() const { return entity().description; }
    virtual std::vector<std::string> member_agents() const { return entity().members; }
    // The agent record's own tools for the request; `builder_flag` asks for the builder's list.
    virtual boost::asio::awaitable<std::vector<std::shared_ptr<framework::tool::Tool>>> tools(
        std::shared_ptr<const AgentEnvironment> env, bool builder_flag) const;
    virtual boost::asio::awaitable<std::optional<model::CustomModel>> model_config_override(
        model::CustomModel model) const;
    virtual std::type_index type_id() const = 0;

    // ---- the configuration's own operations ----
    virtual boost::asio::awaitable<std::vector<std::string>> sub_agent_names(
        std::shared_ptr<const AgentEnvironment> env, V2RunTaskConfig run_config) const;
    virtual AgentRole agent_role(bool is_sub_agent) const;
    virtual boost::asio::awaitable<std::optional<AgentToolDefinition>> agent_tool_definition(
        std::shared_ptr<const AgentEnvironment> env) const;
    virtual RunOptions run_options(std::shared_ptr<const AgentEnvironment> env, bool is_sub_agent) const;
    // Empty when the run options reach the sub-agents through the Task tool; otherwise each
    // sub-agent's definition as a tool, in order, skipping those without one.
    virtual std::vector<framework::tool::ToolDefinition> sub_agent_tool_definitions(
        std::shared_ptr<const AgentEnvironment> env, bool is_sub_agent,
        const std::vector<std::shared_ptr<CreatedAgent>>& sub_agents) const;
    // The configuration's own tool box; an empty one by default (the roles add theirs in
    // add_role_tools).
    virtual boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>> sub_agents) const;
    // The role's own tools, added to the run's tool box; run by the agent's provider hook
    // (`role_hook`), so only for the kinds whose role has one. Nothing by default; an error is the
    // role's text ("Failed to add init_env tool: ...").
    virtual boost::asio::awaitable<std::expected<void, std::string>> add_role_tools(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>> sub_agents, std::shared_ptr<framework::tool::ToolBox> box) const;
    // Adds the core memory tool to a main agent's tool box when core memory is on and nobody else
    // holds the tool box; never fails (every outcome is a log line).
    virtual boost::asio::awaitable<void> post_process_toolbox(std::shared_ptr<const AgentEnvironment> env,
                                                              bool is_sub_agent,
                                                              std::shared_ptr<framework::tool::ToolBox>& toolbox) const;
    virtual std::shared_ptr<framework::prompt::PromptProvider> prompt_provider(
        std::shared_ptr<const AgentEnvironment> env, const FactoryServices& services, bool is_sub_agent) const;
    const AgentBuilderConfig& as_any() const { return *this; }
    virtual PlanningSwitches planning_switches() const { return {0, 0, 1}; }
    virtual std::optional<std::string> model_config_name(const model::CustomModel& parent_model) const;
    virtual bool is_worktree(std::shared_ptr<const AgentEnvironment> env) const;

    // The tool box the agent runs with: create_toolbox's, then the role's tools through the hook
    // of the agent's provider. A refused tool fails the creation with the role's text.
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> build_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>> sub_agents) const;

    // ---- the factory's names for some of the above ----
    boost::asio::awaitable<std::vector<std::string>> resolve_sub_agents(std::shared_ptr<const AgentEnvironment> env,
                                                                        V2RunTaskConfig run_config) const {
        co_return co_await sub_agent_names(std::move(env), std::move(run_config));
    }
    AgentRole process_kind(bool is_sub_agent) const { return agent_role(is_sub_agent); }
    AgentRole graph_kind(bool is_sub_agent) const { return agent_role(is_sub_agent); }
    PlanningSwitches run_mode() const { return planning_switches(); }
    PlanningSwitches builder_flags() const { return planning_switches(); }
    RunOptions model_setting(std::shared_ptr<const AgentEnvironment> env, bool is_sub_agent) const {
        return run_options(std::move(env), is_sub_agent);
    }
    std::optional<std::string> model_override(const model::CustomModel& model) const { return model_config_name(model); }
    std::string label() const { return id(); }
};

using SharedAgentBuilderConfig = std::shared_ptr<const AgentBuilderConfig>;

// The provider an agent of this configuration runs as, named by the configuration's record (a
// custom agent's record is its definition), over `tools`.
std::shared_ptr<agent::AgentProvider> config_agent_provider(const AgentBuilderConfig& config,
                                                            std::shared_ptr<const agent::AgentToolBox> tools);

// The configuration record of the built-in configurations.
struct BuiltinAgentConfig {
    agent::Agent agent;
    boost::json::value agent_tool_schema;
    bool main_agent = false;
    bool builder_based = false;
};

// A configuration answering the record accessors from a BuiltinAgentConfig.
class BuiltinConfigBase : public AgentBuilderConfig {
public:
    explicit BuiltinConfigBase(BuiltinAgentConfig config) : config_(std::move(config)) {}
    const agent::Agent& entity() const override { return config_.agent; }
    std::uint8_t flag_a() const override { return config_.main_agent ? 1 : 0; }
    std::uint8_t flag_b() const override { return config_.builder_based ? 1 : 0; }
    const BuiltinAgentConfig& config() const { return config_; }
    // "run_agent_" + id, the record's description, the agent-as-tool schema.
    boost::asio::awaitable<std::optional<AgentToolDefinition>> agent_tool_definition(
        std::shared_ptr<const AgentEnvironment> env) const override;
    void replace_agent(agent::Agent agent) { config_.agent = std::move(agent); }

protected:
    BuiltinAgentConfig config_;
};

// The run options of the configurations without their own: flag 7 from the model's switch (on
// when unset or without extra configuration).
RunOptions default_run_options(const AgentEnvironment* env);

// ---- the registry ----

// Builds the configuration of one agent type for an agent id.
using ConfigBuilder = std::function<boost::asio::awaitable<Created<SharedAgentBuilderConfig>>(CreatorInput input,
                                                                                           std::string agent_id)>;

struct RegistryEntry {
    AgentType type;
    ConfigBuilder builder;
};

// The 18 agent types that can be created, in registration order.
const std::vector<RegistryEntry>& builtin_config_registry();
const ConfigBuilder* find_config_builder(AgentType type);

}  // namespace corvo::agent_v3::workflow
