#pragma once
// The relation type between a custom agent and an MCP server in its stored form ("whitelist",
// "blacklist"), and the conversion of one stored relation row into the agent's MCPServer entry.

#include "domain/records/agent/custom_agent_records.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvo::agent {

// Exact, case-sensitive; any other text fails with "Matching variant not found".
std::expected<McpRelationType, std::string> mcp_server_type_from_str(std::string_view text);
// "whitelist" or "blacklist".
std::string_view mcp_server_type_as_str(McpRelationType type);

// Only the type can fail ("Failed to parse MCPServerType '<type>': Matching variant not found"); a
// tool list that is not JSON null or an array of texts becomes an absent list.
std::expected<MCPServer, std::string> mcp_server_from_relation(dal::model::McpServerAgentRelation row);

}  // namespace corvo::agent
