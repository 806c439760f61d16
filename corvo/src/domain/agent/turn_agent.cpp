#include "domain/agent/turn_agent.hpp"

#include "domain/records/chat/chat_context_entity.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace corvo::agent {

namespace bj = boost::json;

std::string_view finish_tool_of(const chat::AgentProvider& agent, std::uint8_t agent_mode) {
    if (agent.agent_type() == agent_v3::AgentType::chat) return "finish";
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
