#pragma once
// A custom agent as the agent handlers write it, with its built-in tools and MCP server entries.

#include "corvo/base/json_codec.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent {

// How an MCP server's tool list is meant: only the listed tools, or all but them.
enum class McpRelationType { Whitelist, Blacklist };
BOOST_DESCRIBE_ENUM(McpRelationType, Whitelist, Blacklist)

// "whitelist" or "blacklist".
std::string_view mcp_relation_type_text(McpRelationType type);

struct MCPServer {
    std::string name;
    McpRelationType type_ = McpRelationType::Whitelist;
    std::optional<std::vector<std::string>> disabled_tools;  // absent: no list, unlike an empty one
    bool operator==(const MCPServer&) const = default;
};
CORVO_JSON_RECORD(MCPServer, (), (name, type_, disabled_tools))
constexpr json::RecordOptions corvo_json_options(const MCPServer*) { return {.null_for_absent = true}; }

// A built-in tool group the agent may use, by name ("readonly", "edit", "terminal", ...).
struct BuiltInToolItem {
    std::string value;
    bool operator==(const BuiltInToolItem&) const = default;
};
CORVO_JSON_RECORD(BuiltInToolItem, (), (value))

// Written with every member, absent ones as null.
struct Agent {
    std::string agent_id;
    std::string user_id;
    std::string name;
    std::string unique_name;
    std::string prompt;
    agent_v3::AgentType type = agent_v3::AgentType::custom;
    std::string description;
    std::vector<BuiltInToolItem> built_in_tool_list;
    std::vector<MCPServer> mcp_list;
    std::optional<std::string> avatar_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<std::string> members;  // member agent ids, in order, no repeats
    bool can_be_sub_agent = false;
    bool is_enterprise = false;
    std::optional<std::string> enterprise_agent_id;
    std::optional<std::string> enterprise_user_id;
    std::optional<std::string> enterprise_tenant_id;
    std::optional<std::int32_t> enterprise_version;
    bool operator==(const Agent&) const = default;
};
CORVO_JSON_RECORD(Agent, (),
                  (agent_id, user_id, name, unique_name, prompt, type, description, built_in_tool_list, mcp_list,
                   avatar_id, created_at, updated_at, members, can_be_sub_agent, is_enterprise, enterprise_agent_id,
                   enterprise_user_id, enterprise_tenant_id, enterprise_version))
constexpr json::RecordOptions corvo_json_options(const Agent*) { return {.null_for_absent = true}; }

}  // namespace corvo::agent

namespace corvo::json {

// Written by name; read from the name or from a single-key object such as {"Whitelist": null}.
template <>
struct Codec<agent::McpRelationType> {
    static Result<agent::McpRelationType> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(agent::McpRelationType type);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent::MCPServer);
CORVO_JSON_RECORD_EXTERN(corvo::agent::BuiltInToolItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent::Agent);
