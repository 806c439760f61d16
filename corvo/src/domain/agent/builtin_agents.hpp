#pragma once
// The built-in agents: the process-wide catalogue every user shares, the in-memory DSL agents, and
// the per-kind tables other areas consult (cloud agent version).

#include "domain/records/agent/cloud_agent_version.hpp"
#include "domain/records/agent/custom_agent_records.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent {

// A built-in agent as the catalogue holds it, read-only and shared by all users.
struct BuiltinAgent {
    Agent agent;                                 // user_id empty
    boost::json::value call_schema;              // input schema when a parent calls this agent as a tool
    std::optional<boost::json::value> finish_schema;  // absent: agent_finish keeps its own schema
    bool listed = false;                         // shown in a user's agent list
    bool second_flag = false;
};

// The 26 built-in agents in catalogue order, built once on first use.
const std::vector<BuiltinAgent>& builtin_agents();

// The catalogue entry whose id is exactly `agent_id`, listed or not.
const BuiltinAgent* find_builtin_agent(std::string_view agent_id);

// The catalogue's agents among the ids, in catalogue order, each once; other ids are ignored.
std::vector<const BuiltinAgent*> sub_agents_of(const std::vector<std::string>& member_ids);

// Copies of the listed built-in agents, in catalogue order, owned by `user_id`.
std::vector<Agent> builtin_agents_for_user(const std::string& user_id);

// Makes `schema` the object schema with a string "instruction" property (anything else kept).
void build_agent_tool_schema(boost::json::value& schema);

// The three DSL agents that live only in memory: by id, exactly.
bool is_dsl_agent_id(std::string_view agent_id);
std::optional<std::string> dsl_name_of(std::string_view agent_id);
std::optional<Agent> dsl_agent_by_id(std::string_view agent_id, const std::string& user_id);

// The name diagnostics and error texts use for a kind ("VondCoderSearch" for search, "UIDevBuilder"
// for ui_builder_dev).
std::string_view agent_kind_display_name(agent_v3::AgentType type);

// The agent server process version of a kind; for a kind the server does not run, the text
// "unsupport agentType: " and the kind's display name.
std::expected<CloudAgentVersion, std::string> get_cloud_agent_version(agent_v3::AgentType type);

}  // namespace corvo::agent
