#pragma once
// What a turn's prompt asks of the agent that runs it: the finishing tool of a run in an agent
// mode, and the built-in agents it may hand work to with the text that lists them.

#include "domain/agent/builtin_agents.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {
class AgentProvider;
}

namespace corvo::agent {

// Agent mode 1 is a run for a parent agent: it finishes with "agent_finish"; every other run, a
// chat agent's and a v3 role's (whose tool box holds "finish") with "finish".
std::string_view finish_tool_of(const chat::AgentProvider& agent, std::uint8_t agent_mode);

// The agent's member ids: a custom agent's from its record, a built-in agent's from the catalogue.
std::vector<std::string> member_ids_of(const chat::AgentProvider& agent);

// The built-in agents among the ids, in catalogue order, each once; other ids are ignored.
std::vector<const BuiltinAgent*> sub_agents_of(const std::vector<std::string>& member_ids);

// One agent's block as a sub-agent: its id, name, description and input schema (compact JSON).
// The model's prompt configuration carries no agent descriptions here, so the agent's own are used.
std::string sub_agent_description(const BuiltinAgent& agent);

// "<sub_agents>\n", the blocks joined by a blank line, "\n</sub_agents>".
std::string sub_agents_prompt(const std::vector<const BuiltinAgent*>& agents);

}  // namespace corvo::agent
