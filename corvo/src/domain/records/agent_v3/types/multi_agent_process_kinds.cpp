/*
 * Keeps one constant list behind both the ordered span and the membership test, so the two cannot
 * disagree. The span points at static storage and needs no owner.
 */
#include "domain/records/agent_v3/types/multi_agent_process_kinds.hpp"

#include <algorithm>
#include <array>

namespace corvo::agent_v3 {

namespace {

// The size must equal the number of entries: a larger one would pad the array with value zero,
// which is AgentType::custom.
constexpr std::array<AgentType, 8> kinds = {
    AgentType::vond_coder,          AgentType::search,
    AgentType::custom_v3,           AgentType::vond_builder,
    AgentType::vond_builder_search, AgentType::vond_builder_document,
    AgentType::vond_builder_project_preparation, AgentType::vond_builder_dev,
};

}  // namespace

std::span<const AgentType> multi_agent_process_kinds() { return kinds; }

bool is_multi_agent_process_kind(AgentType kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

}  // namespace corvo::agent_v3
