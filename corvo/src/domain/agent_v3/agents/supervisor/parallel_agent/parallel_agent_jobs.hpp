#pragma once
// The jobs of a sub-agent batch's two phases, a call prepared and a call run, and the value they
// give.

#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::agent_v3::supervisor {

// A phase's job value: what the job produced, or the text of the exception that ended it.
struct Prepared {
    std::optional<PreparedAgentCall> call;
    std::optional<std::string> crash;
};

struct Ran {
    AgentCallResult outcome;
    framework::agent::RunState run_state;
    std::optional<std::string> crash;
};
// Both phases' jobs run in join sets of one value type, so that the set's code exists once.
using PhaseValue = std::variant<Prepared, Ran>;

boost::asio::awaitable<std::expected<PhaseValue, AgentError>> prepare_job(
    SharedRunContext context, framework::agent::AgentExecution copy, CallAgent call,
    std::optional<framework::agent::AgentCallInfo> record, std::uint64_t index,
    std::shared_ptr<AgentCallServices> services);
boost::asio::awaitable<std::expected<PhaseValue, AgentError>> run_job(
    SharedRunContext context, framework::agent::AgentExecution copy, CallAgent call,
    std::shared_ptr<framework::agent::LaunchResult> run, std::uint64_t index,
    std::shared_ptr<AgentCallServices> services);

}  // namespace corvo::agent_v3::supervisor
