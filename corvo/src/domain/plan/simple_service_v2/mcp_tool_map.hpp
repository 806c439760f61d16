#pragma once
// The names under which the model may call the MCP tools of a task's agent extensions, each mapped
// to the extension and tool it stands for; the first name given wins.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/toolcall/mcp_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::plan {

struct McpToolTarget {
    std::string extension_id;
    std::string tool_name;
    bool operator==(const McpToolTarget&) const = default;
};

// Per tool, in list order: the full generated name, the server prefix with the tool half of a
// generated name, and the server prefix with the raw tool name. A name already taken is skipped
// with a warning.
std::unordered_map<std::string, McpToolTarget> collect_mcp_tools(
    const std::optional<std::vector<toolcall::AgentExtension>>& extensions);

// The tool half that a generated MCP name carries for `tool_name`.
std::string mcp_tool_part(std::string_view tool_name);

// The extensions as the agent server is told of them: one group per extension, named as the model
// knows its server ("mcp_" and the label), each tool under its own name beside the generated name
// the model calls it by, its schema as JSON text.
std::vector<adapter::McpInfo> mcp_infos_of(const std::vector<toolcall::AgentExtension>& extensions);

}  // namespace corvo::plan
