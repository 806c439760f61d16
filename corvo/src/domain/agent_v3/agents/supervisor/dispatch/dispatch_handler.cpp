#include "domain/agent_v3/agents/supervisor/dispatch/dispatch_handler.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "framework/agent/context.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
using framework::ToolCall;

namespace {

CallAgent agent_call_of(ToolCall call, bool sub_agent_route) {
    CallAgent out;
    out.agent_id = agent_id_of_tool(call.function.name);
    out.tool_calls.push_back(std::move(call));
    out.sub_agent_route = sub_agent_route;
    return out;
}

CallTool tool_call_of(ToolCall call, std::string generation) {
    CallTool out;
    out.tool_calls.push_back(std::move(call));
    out.generation = std::move(generation);
    return out;
}

}  // namespace

std::string agent_id_of_tool(std::string_view tool_name) {
    if (tool_name.starts_with(agent_tool_prefix)) tool_name.remove_prefix(agent_tool_prefix.size());
    return std::string(tool_name);
}

bool is_sub_agent_tool(const framework::agent::RunContext& context, std::string_view tool_name) {
    const auto* tools = context.tools();
    return tools && tools->agent_tool_name(tool_name).has_value();
}

DispatchResult dispatch_pending_calls(const framework::agent::RunContext& context, UserState& state,
                                      bool sub_agent_route) {
    std::vector<ToolCall>& pending = state.pending_tool_call;
    if (pending.empty()) {
        state.pending_generation.clear();
        return dispatch_result::Finished{};
    }
    std::vector<bool> is_agent;
    is_agent.reserve(pending.size());
    std::size_t agents = 0;
    for (const auto& call : pending) {
        is_agent.push_back(is_sub_agent_tool(context, call.function.name));
        if (is_agent.back()) ++agents;
    }
    const std::size_t plain = pending.size() - agents;

    // Takes the calls of one kind out of the pending list, keeping the order of both parts.
    auto take = [&](bool agent_kind) {
        std::vector<ToolCall> taken;
        std::vector<ToolCall> kept;
        for (std::size_t i = 0; i < pending.size(); ++i)
            (is_agent[i] == agent_kind ? taken : kept).push_back(std::move(pending[i]));
        pending = std::move(kept);
        return taken;
    };

    if (agents >= 2) {
        std::vector<CallAgent> batch;
        for (auto& call : take(true)) batch.push_back(agent_call_of(std::move(call), sub_agent_route));
        return dispatch_result::ParallelCallAgent{std::move(batch)};
    }
    if (plain >= 2) {
        std::vector<CallTool> batch;
        for (auto& call : take(false))
            batch.push_back(tool_call_of(std::move(call), batch.empty() ? state.pending_generation : std::string()));
        return dispatch_result::ParallelCallTool{std::move(batch)};
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (is_agent[i]) continue;
        ToolCall call = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        return dispatch_result::CallTool{tool_call_of(std::move(call), state.pending_generation)};
    }
    ToolCall call = std::move(pending.front());
    pending.erase(pending.begin());
    return dispatch_result::CallAgent{agent_call_of(std::move(call), sub_agent_route)};
}

std::string_view DispatchHandler::name() const { return node_name::supervisor_dispatch; }

boost::asio::awaitable<fg::Outcome<DispatchResult>> DispatchHandler::handle(fg::NoValue, fg::SharedRunContext context,
                                                                           fg::AgentExecution& execution) const {
    const bool sub_agent_route = supervisor_run_settings(*context).default_sub_agent_route;
    std::optional<DispatchResult> result;
    update_user_state(execution.run_state, [&](UserState& state) {
        result.emplace(dispatch_pending_calls(*context, state, sub_agent_route));
    });
    co_return std::move(*result);
}

}  // namespace corvo::agent_v3::supervisor
