#pragma once
// Agent records as the v3 workflow builds them: the built-in record constructor (with the role
// definition read from the string store), the plain record constructor, the built-in agent of a
// type, and the variant names of the agent types.

#include "domain/agent/builtin_agents.hpp"
#include "domain/records/agent/custom_agent_records.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent {

// "CustomV3" for custom_v3, "VondBuilder" for vond_builder, ...
std::string_view agent_type_variant_name(agent_v3::AgentType type);

// A role definition: a YAML mapping with "description" (text, required), "params" and "response"
// (any value, optional); a key given twice is an error.
struct AgentPromptInfo {
    std::string description;
    std::optional<boost::json::value> params;
    std::optional<boost::json::value> response;
};
std::expected<AgentPromptInfo, std::string> parse_agent_prompt_info(std::string_view text);

// The text under a role key, or nothing when there is none.
using RoleTextLookup = std::function<std::optional<std::string>(std::string_view key)>;
// The library's built-in string store.
RoleTextLookup builtin_role_texts();

struct BuiltinEntity {
    Agent agent;
    boost::json::value tool_schema;  // the agent-as-tool schema
    bool main_agent = false;
    bool builder_based = false;
    std::optional<AgentPromptInfo> role;
};

// The built-in record; with a role key the role text is read and parsed, and a missing or
// unreadable text is an error naming the key (never a stop).
std::expected<BuiltinEntity, std::string> new_builtin_agent_entity(std::string display_name, std::string id,
                                                                   agent_v3::AgentType type, bool main_agent,
                                                                   std::vector<std::string> sub_agents,
                                                                   std::optional<std::string> role_key,
                                                                   bool builder_based,
                                                                   const RoleTextLookup& lookup = builtin_role_texts());

// A plain store record of a type, with its display name and id.
Agent new_agent_entity(agent_v3::AgentType type, std::string display_name, std::string id);

// The first catalogue entry of that type.
const BuiltinAgent* find_builtin_agent_by_type(agent_v3::AgentType type);

// Every role key the built-in configurations read.
std::vector<std::string_view> builtin_role_keys();

}  // namespace corvo::agent
