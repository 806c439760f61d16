#pragma once
// The planning node of a v3 sub-agent: one visit is one planning step. It counts the turn, builds
// the step's tool set, takes queued user messages in, lets the compaction step prepare the model
// input, calls the model (or fabricates a finish call when the agent was told to finish), hands
// the stream to the stream processor and the processed answer to the planning turn, whose
// outcome the planning router follows.

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/core/llm/llm.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/graph/type_id.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::agents::subagent::planning {

using framework::core::AgentError;

class PlanningHistory;
class PlanningSteps;

// The switches of the agent's definition settings that a planning step reads.
struct PlanningSettings {
    std::string strategy;  // the compaction strategy text
    bool finish_tool_gate = false;
    bool tool_trimming = false;
    bool sub_agent_route = false;
    bool summary_return_after_error = false;
};

// What a planning step reads of its agent's definition; shared by every node of the agent.
struct PlanningAgent {
    std::string name;      // shown in the log
    std::string agent_id;  // interrupts and finish calls name the agent by it
    PlanningSettings settings;
    // The two prefill gates: prefill is possible only when the first is not 2 and the second is 0.
    std::uint8_t prefill_gate = 0;
    std::uint8_t prefill_gate_second = 0;
    std::shared_ptr<const framework::core::llm::LLMProviders> providers;
    // Null: nothing records the turns.
    std::shared_ptr<PlanningHistory> history;
    // The agent's whole tool map (insertion order) and its complete tool box.
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;
    std::shared_ptr<const framework::tool::ToolBox> tool_box;
};

// The node. Its input is the unit value; its output the planning outcome.
class PlanningStateHandler final : public framework::graph::Handler<framework::graph::NoValue, PlanningResult> {
public:
    // `steps` null: the default steps (queued messages, compaction, stream processing, reports).
    explicit PlanningStateHandler(std::shared_ptr<const PlanningAgent> agent,
                                  std::shared_ptr<const PlanningSteps> steps = nullptr);

    std::string_view name() const override { return node_name::subagent_planning; }

    boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::agent::AgentExecution& execution) const override;

private:
    std::shared_ptr<const PlanningAgent> agent_;
    std::shared_ptr<const PlanningSteps> steps_;
};

}  // namespace corvo::agent_v3::agents::subagent::planning
