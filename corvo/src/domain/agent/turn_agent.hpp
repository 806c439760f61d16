#pragma once
// What a turn's prompt asks of the agent that runs it: the finishing tool of a run in an agent mode.

#include <cstdint>
#include <string_view>

namespace corvo::agent {

class AgentProvider;

// Agent mode 1 is a run for a parent agent: it finishes with "agent_finish"; every other run, a
// chat agent's and a v3 role's (whose tool box holds "finish") with "finish".
std::string_view finish_tool_of(const AgentProvider& agent, std::uint8_t agent_mode);

}  // namespace corvo::agent
