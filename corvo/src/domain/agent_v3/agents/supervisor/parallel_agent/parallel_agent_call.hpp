#pragma once
// The supervisor's batch of sub-agent calls from one model turn: every call is prepared, then run,
// on a bounded join set, and every call gets one answer in the supervisor's history.

#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/graph/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvo::agent_v3::supervisor {

// Prepares one call of a batch: resolves its sub-agent and creates its run, or rebinds the run a
// restart left recorded. A sub-agent nobody knows is answered here ("agent <key> not found").
boost::asio::awaitable<std::expected<std::shared_ptr<framework::agent::LaunchResult>, AgentError>>
process_agent_call(SharedRunContext context, framework::agent::AgentExecution& execution, CallAgent call,
                   std::optional<framework::agent::AgentCallInfo> resume_record, std::uint64_t index,
                   AgentCallServices& services);

class ParallelAgentCallHandler final
    : public framework::graph::Handler<std::vector<CallAgent>, framework::graph::NoValue> {
public:
    std::string_view name() const override { return node_name::supervisor_parallel_agent; }
    boost::asio::awaitable<Outcome<framework::graph::NoValue>> handle(
        std::vector<CallAgent> input, SharedRunContext context,
        framework::agent::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::supervisor
