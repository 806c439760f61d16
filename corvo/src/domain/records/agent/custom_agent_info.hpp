#pragma once
// A custom agent as the agent server is told about it when a task may hand work to custom agents.

#include "domain/records/agent_v3/types/agent_type.hpp"

#include "corvo/base/json_codec.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent {

struct McpFolderInfo {
    std::string path;
    std::vector<std::string> servers;
};
CORVO_JSON_RECORD(McpFolderInfo, (), (path, servers))

// "description" and "mcp_tool_name" are null when absent; the two MCP folder members are left out.
struct CustomAgentInfo {
    std::string agent_id;
    std::string unique_name;
    std::string name;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::string prompt;
    std::optional<std::string> description;
    std::vector<std::string> tool_name;
    std::optional<std::map<std::string, std::vector<std::string>>> mcp_tool_name;  // MCP server -> its tool names
    std::optional<std::vector<McpFolderInfo>> mcp_folder_info;
    std::optional<std::string> mcp_folder_base_path;
};
CORVO_JSON_RECORD(CustomAgentInfo, (),
                  (agent_id, unique_name, name, agent_type, prompt, description, tool_name, mcp_tool_name,
                   mcp_folder_info, mcp_folder_base_path))
inline constexpr std::string_view custom_agent_info_left_out[] = {"mcp_folder_info", "mcp_folder_base_path"};
constexpr json::RecordOptions corvo_json_options(const CustomAgentInfo*) {
    return {.null_for_absent = true, .left_out_when_absent = custom_agent_info_left_out};
}

}  // namespace corvo::agent

CORVO_JSON_RECORD_EXTERN(corvo::agent::McpFolderInfo);
CORVO_JSON_RECORD_EXTERN(corvo::agent::CustomAgentInfo);
