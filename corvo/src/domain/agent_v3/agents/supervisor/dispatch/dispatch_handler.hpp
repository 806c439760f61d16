#pragma once
// Splits the pending tool calls of the supervisor's last model turn into the next node's input:
// sub-agent batches first, then plain-call batches, then single calls; "Finished" when nothing is
// pending.

#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/graph/node_handler.hpp"

#include <string_view>

namespace corvo::agent_v3::supervisor {

inline constexpr std::string_view agent_tool_prefix = "run_agent_";

// The agent id of a sub-agent tool: the name without "run_agent_" (unchanged without it).
std::string agent_id_of_tool(std::string_view tool_name);

// True when the context's tools hold an entry of exactly that name of the sub-agent kind.
bool is_sub_agent_tool(const framework::agent::RunContext& context, std::string_view tool_name);

// One pass over `state` (its pending calls shrink, its generation clears on "Finished").
DispatchResult dispatch_pending_calls(const framework::agent::RunContext& context, UserState& state,
                                      bool sub_agent_route);

class DispatchHandler final : public framework::graph::Handler<framework::graph::NoValue, DispatchResult> {
public:
    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<DispatchResult>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::supervisor
