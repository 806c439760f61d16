#pragma once
// Turns an agent type (or a custom agent's name) into a ready v3 agent: its configuration from the
// registry, its run configuration, its sub-agents (one level below the supervisor), its tool box
// (post-processed, replaced by the model's custom tool list when it has one), its model providers
// and concurrency limits, all handed to the agent builder.

#include "domain/agent_v3/agent_run_provider/agent_run_store.hpp"
#include "domain/agent_v3/history_provider/store_services.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/agent_v3/workflow/agent_environment.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/llm/llm.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/tool/tool_box.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::agent_v3 {
class HistoryStore;
}

namespace corvo::agent_v3::workflow {

inline constexpr std::uint32_t max_agent_depth = 2;
inline constexpr std::uint32_t default_max_concurrent_tasks = 5;
inline constexpr std::uint32_t default_concurrent_task_timeout_secs = 300;

// A built-in type, or a custom agent's name (created as custom_v3).
using AgentKind = std::variant<AgentType, std::string>;

// The model clients and addresses the factory registers for every agent; addresses are
// deployment settings, keys come from the environment table.
struct FactorySettings {
    std::string openrouter_base_url = "https://openrouter.ai/api";
    std::string deepseek_base_url = "https://api.deepseek.com";
};

// The services the factory hands to every agent it builds, by type, and the model manager.
class FactoryServices {
public:
    std::shared_ptr<model::SharedModelManager> model_manager;
    std::shared_ptr<framework::llm::LLM> raw_chat_model;  // the "llmrawchat" provider
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs;
    // Typed services for the agents' extension map (snapshot, tool-call, memory, ...).
    std::shared_ptr<framework::TypeRegistry> extensions = std::make_shared<framework::TypeRegistry>();
    // The history store's services; each agent gets a store of its own over them, with the model
    // side and the configurations filled in per agent.
    HistoryStoreServices history;
};

// What the agent builder was given for one agent; `build` checks it and compiles the graph.
struct AgentBuildInput {
    std::string name;
    std::string label;
    std::optional<AgentToolDefinition> run_info;
    std::shared_ptr<framework::tool::ToolBox> toolbox;
    bool has_model_client = false;
    PlanningSwitches planning_switches{};
    std::shared_ptr<framework::prompt::PromptProvider> prompt_provider;
    RunOptions run_options;
    bool native_function_call = false;
    std::vector<framework::tool::ToolDefinition> sub_agent_tools;
    std::vector<std::shared_ptr<CreatedAgent>> sub_agents;
    std::shared_ptr<framework::llm::LLMProviders> providers;
    std::shared_ptr<agent_run_provider::AgentRunStore> agent_run_store;
    std::shared_ptr<HistoryStore> history_provider;
    std::shared_ptr<const TaskSharedHandle> shared_handle;
    std::shared_ptr<framework::TypeRegistry> extensions;
    std::uint32_t max_concurrent_tasks = default_max_concurrent_tasks;
    std::uint32_t concurrent_task_timeout_secs = default_concurrent_task_timeout_secs;
    std::vector<framework::tool::ToolDefinition> tool_definitions;
    // The map the agent's runs resolve the model's calls through (set with the run parts).
    std::shared_ptr<framework::tool::DefinitionsMap> definitions;
    std::optional<AgentRole> graph_kind;
    bool has_checkpointer = true;
    // Attached to the agent's graph; the task's hybrid provider once it is wired.
    std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoint_provider;
    std::string model_name = "default";
    std::string fallback_model_name = "default";
};

// Builds the agent graph of a graph kind.
using GraphBuilder = std::function<std::expected<std::shared_ptr<const framework::graph::CompiledGraph>,
                                                 framework::core::AgentError>(AgentRole kind,
                                                                              const AgentBuildInput& input)>;
// The v3 graph of the kind with the input's checkpoint provider attached.
std::expected<std::shared_ptr<const framework::graph::CompiledGraph>, framework::core::AgentError> build_agent_graph(
    AgentRole kind, const AgentBuildInput& input);

// A created agent: its configuration, run configuration and everything built for it.
struct CreatedAgent {
    SharedAgentBuilderConfig config;
    V2RunTaskConfig run_config;
    std::shared_ptr<const AgentEnvironment> environment;
    AgentBuildInput parts;
    std::shared_ptr<const framework::graph::CompiledGraph> graph;
    bool is_sub_agent = false;
    // The agent as its parent's model calls it, when it is offered as a tool.
    std::optional<framework::tool::ToolDefinition> tool_definition;
};

// The latest configuration per agent name, for the rest of the task.
class ConfigRegistry {
public:
    void put(std::string name, SharedAgentBuilderConfig config);
    SharedAgentBuilderConfig get(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SharedAgentBuilderConfig> configs_;
};

// The concurrency limits: the environment's value when it reads and is at least 2, else the
// model's, else the default.
std::uint32_t max_concurrent_tasks(const model::CustomModel& model);
std::uint32_t concurrent_task_timeout_secs(const model::CustomModel& model);

// A tool a custom tool list may name: the name the created tool reports, and its creation (an
// error text when the agent lacks what the tool needs).
struct CustomTool {
    std::string name;
    std::function<std::expected<std::shared_ptr<framework::tool::Tool>, std::string>()> create;
};
// The tool of a code; nothing when this build cannot create it. `run_config` outlives the creation.
using CustomToolMaker =
    std::function<std::optional<CustomTool>(toolcall::ToolName code, const V2RunTaskConfig& run_config)>;

class DefaultAgentFactory {
public:
    // The custom tools come from the v3 tool catalogue, created from `services.extensions`.
    DefaultAgentFactory(FactoryServices services, FactorySettings settings = {},
                        GraphBuilder graphs = build_agent_graph);

    boost::asio::awaitable<Created<std::unique_ptr<CreatedAgent>>> create_agent(
        AgentKind kind, V2RunTaskConfig base, std::shared_ptr<const TaskEnvironment> task,
        std::shared_ptr<const TaskSharedHandle> handle);
    boost::asio::awaitable<Created<std::unique_ptr<CreatedAgent>>> create_agent_with_depth_limit(
        AgentKind kind, V2RunTaskConfig base, std::shared_ptr<const TaskEnvironment> task,
        std::shared_ptr<const TaskSharedHandle> handle, std::uint32_t level);

    // Replaces a creator (tests, and the roles once they exist).
    void register_creator(AgentType type, ConfigBuilder builder);
    void set_custom_tool_maker(CustomToolMaker maker) { custom_tools_ = std::move(maker); }
    const ConfigRegistry& configs() const { return *configs_; }
    const FactoryServices& services() const { return services_; }

private:
    FactoryServices services_;
    FactorySettings settings_;
    GraphBuilder graphs_;
    std::map<AgentType, ConfigBuilder> creators_;
    std::shared_ptr<ConfigRegistry> configs_ = std::make_shared<ConfigRegistry>();
    CustomToolMaker custom_tools_;
};

// The tool box of a custom tool list: "Task" from the built box, then the 23 known tools in their
// order, then the snake_case tools of `registry` named by their wire name (each run through a
// V3ToolAdapter), then "run_mcp" from the built box; names found nowhere are logged and reported.
// A listed tool that cannot be created fails with its creation's text.
std::expected<std::shared_ptr<framework::tool::ToolBox>, std::string> custom_toolbox(
    const std::vector<std::string>& names, const framework::tool::ToolBox& built, const CustomToolMaker& maker,
    const V2RunTaskConfig& run_config, const AgentEnvironment& env, const toolcall::ToolRegistry* registry = nullptr);

}  // namespace corvo::agent_v3::workflow
