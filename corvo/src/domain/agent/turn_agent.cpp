#include "domain/agent/turn_agent.hpp"

#include "domain/records/chat_turn/chat_context_entity.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace corvo::agent {

namespace bj = boost::json;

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

std::string_view finish_tool_of(const chat::AgentProvider& agent, std::uint8_t agent_mode) {
    const auto type = agent.agent_type();
    if (type == agent_v3::AgentType::chat || is_v3_role(type)) return "finish";
    return agent_mode == 1 ? "agent_finish" : "finish";
}

std::vector<std::string> member_ids_of(const chat::AgentProvider& agent) {
    std::vector<std::string> out;
    if (auto definition = agent.agent_definition()) {
        if (const auto* record = definition->if_object())
            if (const auto* members = record->if_contains("members"); members && members->is_array())
                for (const auto& id : members->as_array())
                    if (id.is_string()) out.emplace_back(id.as_string());
        return out;
    }
    if (const BuiltinAgent* builtin = find_builtin_agent(agent.agent_id())) out = builtin->agent.members;
    return out;
}

std::vector<const BuiltinAgent*> sub_agents_of(const std::vector<std::string>& member_ids) {
    std::vector<const BuiltinAgent*> out;
    if (member_ids.empty()) return out;
    for (const auto& builtin : builtin_agents())
        if (std::ranges::find(member_ids, builtin.agent.agent_id) != member_ids.end()) out.push_back(&builtin);
    return out;
}

std::string sub_agent_description(const BuiltinAgent& agent) {
    CORVO_LOG_WARN("[AgentProvider] {} fallback to local prompt", agent.agent.name);
    std::string schema = agent.call_schema.is_null() ? "null" : bj::serialize(agent.call_schema);
    return "<sub_agent>\n<agent_id>" + agent.agent.agent_id + "</agent_id>\n<agent_name>" + agent.agent.name +
           "</agent_name>\n<description>" + agent.agent.description + "</description>\n<args_schema>" + schema +
           "</args_schema>\n</sub_agent>";
}

std::string sub_agents_prompt(const std::vector<const BuiltinAgent*>& agents) {
    std::string out = "<sub_agents>\n";
    bool first = true;
    for (const BuiltinAgent* agent : agents) {
        if (!first) out += "\n\n";
        out += sub_agent_description(*agent);
        first = false;
    }
    out += "\n</sub_agents>";
    return out;
}

}  // namespace corvo::agent
