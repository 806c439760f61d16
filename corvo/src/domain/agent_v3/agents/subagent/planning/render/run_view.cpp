/*
 * Turns the view of a run into the request its history provider is asked with.
 */
#include "domain/agent_v3/agents/subagent/planning/render/run_view.hpp"

namespace corvo::agent_v3::subagent::planning {

// Gates {2, 7} give 4, since the first overrides the second; gates {1, 7} give 7.
std::uint8_t history_prefill_byte(const std::array<std::uint8_t, 2>& gates) { return gates[0] == 2 ? 4 : gates[1]; }

framework::agent::HistoryRequest history_request(const SubAgentRunView& view, bool is_main_run) {
    framework::agent::HistoryRequest request;
    request.agent_name = view.agent_id;
    request.run_reference = view.run_context;
    request.tool_box = view.agent_tool_names;
    request.scope_flag = is_main_run ? 1 : 0;
    request.scope_kind = history_prefill_byte(view.prefill_gates);
    return request;
}

}  // namespace corvo::agent_v3::subagent::planning
