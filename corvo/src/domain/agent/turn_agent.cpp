#include "domain/agent/turn_agent.hpp"

#include "domain/agent/agent_provider.hpp"

namespace corvo::agent {

namespace {

// The roles of the v3 agent process: each finishes with its own finish tool, "finish", whatever the
// run it is in.
bool is_v3_role(agent_v3::AgentType type) {
    using T = agent_v3::AgentType;
    switch (type) {
        case T::chat_v3:
        case T::builder_v3:
        case T::builder_with_mcp_v3:
        case T::custom_v3:
        case T::code_reviewer:
        case T::code_review_summary:
        case T::refactor_scoper:
        case T::refactor_finder:
        case T::refactor_planner:
        case T::refactor_incrementer:
        case T::vond_coder:
        case T::search:
        case T::vond_builder:
        case T::vond_builder_search:
        case T::vond_builder_document:
        case T::vond_builder_project_preparation:
        case T::vond_builder_dev:
        case T::vond_builder_web_development: return true;
        default: return false;
    }
}

}  // namespace

std::string_view finish_tool_of(const AgentProvider& agent, std::uint8_t agent_mode) {
    const auto type = agent.agent_type();
    if (type == agent_v3::AgentType::chat || is_v3_role(type)) return "finish";
    return agent_mode == 1 ? "agent_finish" : "finish";
}

}  // namespace corvo::agent
