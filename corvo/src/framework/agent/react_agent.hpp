#pragma once
// The framework's ready-made agent: it owns a compiled graph, a checkpoint store, a stop token and
// child agents, and runs its graph as framework tasks. Every run prepares an execution (from a
// start request, or from the saved checkpoint with an answer, new input events or unchanged),
// launches the runner on it as a task of its own and registers the task's control entry.

#include "framework/agent/agent.hpp"
#include "framework/agent/runner.hpp"
#include "framework/type_registry.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/task_set.hpp"

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::agent {

// The model an agent runs on: its name, then its capability flags.
struct AgentModelSettings {
    std::string model_name;
    bool native_function_call = false;
    bool operator==(const AgentModelSettings&) const = default;
};

struct ReactAgentParts {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<std::shared_ptr<Agent>> children;
    std::shared_ptr<const graph::CompiledGraph> graph;  // null: runs fail with GraphNotInitialized
    std::shared_ptr<checkpoint::CheckpointStore> checkpoints;
    std::shared_ptr<TypeRegistry> registry;             // the parent of every run's registry
    std::shared_ptr<const AgentSettings> settings;      // its agent table is built from `children`
    std::shared_ptr<const ToolIndex> tools;
    std::shared_ptr<core::TaskRegistry> tasks;          // null: the process-wide registry
    AgentModelSettings model_settings;
};

// The agent without its state and configuration types.
class ReactAgentBase : public Agent {
public:
    explicit ReactAgentBase(ReactAgentParts parts);

    std::string name() const override { return parts_.name; }
    std::string display_name() const override { return parts_.display_name; }
    std::string description() const override { return parts_.description; }

    boost::asio::awaitable<Launch> resume_with_answer(std::string key, std::optional<core::UserAction> answer) override;
    boost::asio::awaitable<Launch> resume(std::string key) override;
    void stop() override;

    const base::CancellationToken& stop_token() const { return stop_; }

    // A copy of the model settings the agent was built with.
    AgentModelSettings agent_model_settings() const { return parts_.model_settings; }
    // Asks the run launched last, while it runs, to save its checkpoint now; logs
    // "Save checkpoint error: " and the reason when no run of the agent is there to ask.
    void request_checkpoint_save() const;

protected:
    // The execution saved under `key`, or CheckpointError.
    boost::asio::awaitable<std::expected<AgentExecution, AgentError>> load(std::string key);
    static void apply_answer(AgentExecution& execution, std::optional<core::UserAction> answer);
    // Runs the graph over `execution` as a new task.
    boost::asio::awaitable<Launch> launch(AgentExecution execution, std::shared_ptr<RunContext> context);
    // Stores the run's typed configuration in the run's registry.
    virtual void configure_run(TypeRegistry& registry, const AgentExecution& execution) const = 0;

private:
    ReactAgentParts parts_;
    base::CancellationToken stop_;
    mutable std::mutex launched_mutex_;
    std::optional<core::FrameworkTask> launched_;
};

// The run configuration a run's registry holds, shared: the pointer a ReactAgent registered beside
// the nearest value, else a copy of that value (one set by hand: tests, tool contexts); null when
// there is none.
template <class Config>
std::shared_ptr<const Config> shared_run_config(const TypeRegistry& registry) {
    if (const auto* shared = registry.try_get_beside<Config, std::shared_ptr<const Config>>(); shared && *shared)
        return *shared;
    if (const Config* config = registry.try_get_global<Config>()) return std::make_shared<const Config>(*config);
    return nullptr;
}

// The runs agents launch: each is also stopped by its agent's stop token; the library's shutdown
// ends what is left.
base::TaskSet& agent_run_tasks();

// Text of a failed downcast of a type-erased start value.
std::string downcast_failure_text(const std::type_info& expected);

template <class State, class Config>
class ReactAgent final : public ReactAgentBase {
public:
    using ReactAgentBase::ReactAgentBase;

    boost::asio::awaitable<Launch> start(StartRequest request) override {
        AgentExecution execution;
        State state{};
        if (request.initial_state) {
            State* given = std::any_cast<State>(&*request.initial_state);
            if (!given)
                co_return std::unexpected(
                    AgentError::internal("Failed to downcast initial_state: " + downcast_failure_text(typeid(State))));
            state = std::move(*given);
        }
        if (request.config) {
            auto config = typed_config(*request.config);
            if (!config) co_return std::unexpected(std::move(config.error()));
            execution.config = std::move(*config);
        }
        execution.run_state.state = DynData::of(std::move(state));
        execution.run_state.artifacts = std::move(request.artifacts);
        execution.run_state.turns = request.turns;
        execution.task_id = std::move(request.task_id);
        execution.session = request.session;
        execution.initial_messages = std::move(request.initial_messages);
        execution.sub_agent_call_description = std::move(request.sub_agent_call_description);
        execution.graph_state.next_node_name = std::string(graph::start_node_name);
        Launch launched = co_await launch(std::move(execution), std::move(request.context));
        co_return launched;
    }

    boost::asio::awaitable<Launch> resume_with_messages(std::string key, std::optional<core::UserAction> answer,
                                                        std::vector<InputEvent> events,
                                                        std::optional<std::any> config) override {
        auto loaded = co_await load(std::move(key));
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        AgentExecution& execution = *loaded;
        if (config) {
            auto typed = typed_config(*config);
            if (!typed) co_return std::unexpected(std::move(typed.error()));
            execution.config = std::move(*typed);
        }
        for (InputEvent& event : events) execution.run_state.message_queue.push_back(std::move(event));
        apply_answer(execution, std::move(answer));
        Launch launched = co_await launch(std::move(execution), nullptr);
        co_return launched;
    }

private:
    static std::expected<std::shared_ptr<const DynData>, AgentError> typed_config(std::any& config) {
        Config* given = std::any_cast<Config>(&config);
        if (!given)
            return std::unexpected(
                AgentError::internal("Failed to downcast config: " + downcast_failure_text(typeid(Config))));
        return std::make_shared<const DynData>(DynData::of(std::move(*given)));
    }

    // The run's configuration as a value and, for the parts that keep it past a step, as a pointer
    // into the execution's own, which is never changed: holding it copies nothing.
    void configure_run(TypeRegistry& registry, const AgentExecution& execution) const override {
        if (!execution.config) return;
        if (const Config* config = execution.config->get<Config>()) {
            registry.set_global<Config>(*config);
            registry.set_global(std::shared_ptr<const Config>(execution.config, config));
        }
    }
};

}  // namespace corvo::framework::agent
