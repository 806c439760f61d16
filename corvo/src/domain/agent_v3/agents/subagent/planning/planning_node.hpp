#pragma once
// The planning node of a v3 sub-agent: one visit is one planning step. It counts the turn, builds
// the step's tool set, takes queued user messages in, lets the compaction step prepare the model
// input, calls the model (or fabricates a finish call when the agent was told to finish), hands
// the stream to the stream processor and the processed answer to the planning turn, whose
// outcome the planning router follows.

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/subagent/planning/compaction/compaction_types.hpp"
#include "domain/agent_v3/agents/subagent/planning/render/run_view.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/planning_response.hpp"
#include "domain/agent_v3/agents/subagent/planning/tool_set.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "framework/llm/llm.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/graph/type_id.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace corvo::agent_v3::agents::subagent::planning {

using framework::core::AgentError;
using PlanningResponse = agent_v3::subagent::planning::stream_processor::PlanningResponse;
using CompactionKind = agent_v3::subagent::planning::CompactionKind;
using SubAgentHistoryProvider = agent_v3::subagent::planning::SubAgentHistoryProvider;

class PlanningSteps;

// What a planning step uses of its agent besides its definition (name, id, settings): the model
// clients, the prompt and history providers, the prefill gates and the agent's whole tool map.
// The factory puts one into the agent's registry as a SharedPlanningAgent.
struct PlanningAgent {
    std::shared_ptr<const framework::llm::LLMProviders> providers;
    std::shared_ptr<framework::prompt::PromptProvider> prompt_provider;
    std::shared_ptr<SubAgentHistoryProvider> history_provider;  // null: no stored history
    // Prefill is possible only when the first gate is not 2 and the second is 0.
    std::array<std::uint8_t, 2> prefill_gates{};
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;  // insertion order
    std::shared_ptr<StepToolSets> step_tool_sets = std::make_shared<StepToolSets>();
};
using SharedPlanningAgent = std::shared_ptr<const PlanningAgent>;

// The agent of the run's registry; an internal error naming the missing type when there is none.
std::expected<SharedPlanningAgent, AgentError> planning_agent(const framework::agent::RunContext& context);

// The node. Its input is the unit value; its output the planning outcome.
class PlanningStateHandler final : public framework::graph::Handler<framework::graph::NoValue, PlanningResult> {
public:
    // `steps` null: the steps of the neighbours as built in this library.
    explicit PlanningStateHandler(std::shared_ptr<const PlanningSteps> steps = nullptr);

    std::string_view name() const override { return node_name::subagent_planning; }

    boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::agent::AgentExecution& execution) const override;

private:
    std::shared_ptr<const PlanningSteps> steps_;
};

// The node's step with the given neighbours: what `handle` runs.
boost::asio::awaitable<std::expected<PlanningResult, AgentError>> run_planning_node(
    framework::graph::SharedRunContext context, framework::agent::AgentExecution& execution,
    std::shared_ptr<const PlanningSteps> steps);

}  // namespace corvo::agent_v3::agents::subagent::planning
