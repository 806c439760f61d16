#pragma once
// The agent kinds that run as multi-agent processes: their sessions' history is read through the
// root agent runs, and they get no background summary of a saved turn.

#include "domain/records/agent_v3/types/agent_type.hpp"

#include <span>

namespace corvo::agent_v3 {

// vond_coder, search, custom_v3 and the vond builder kinds but web development, in that order.
std::span<const AgentType> multi_agent_process_kinds();
bool is_multi_agent_process_kind(AgentType kind);

}  // namespace corvo::agent_v3
