#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"

#include "domain/toolcall/toolcall_service.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::plan {

std::string mcp_tool_part(std::string_view tool_name) { return toolcall::build_mcp_tool_name("", tool_name).tool_part; }

std::unordered_map<std::string, McpToolTarget> collect_mcp_tools(
    const std::optional<std::vector<toolcall::AgentExtension>>& extensions) {
    std::unordered_map<std::string, McpToolTarget> out;
    if (!extensions) return out;
    for (const auto& extension : *extensions) {
        const std::string prefix = toolcall::mcp_server_tool_prefix(extension.label);
        for (const auto& tool : extension.tools) {
            const std::string candidates[] = {toolcall::build_mcp_tool_name(extension.label, tool.name).name,
                                              prefix + "_" + mcp_tool_part(tool.name), prefix + "_" + tool.name};
            for (const auto& name : candidates) {
                if (out.contains(name)) {
                    CORVO_LOG_WARN("MCP tool name {} already exists, skip. (id: {}, label: {}, tool_name: {})", name,
                                   extension.id, extension.label, tool.name);
                    continue;
                }
                out.emplace(name, McpToolTarget{extension.id, tool.name});
            }
        }
    }
    return out;
}

std::vector<adapter::McpInfo> mcp_infos_of(const std::vector<toolcall::AgentExtension>& extensions) {
    std::vector<adapter::McpInfo> out;
    out.reserve(extensions.size());
    for (const auto& extension : extensions) {
        adapter::McpInfo group;
        group.server_name = toolcall::mcp_server_tool_prefix(extension.label);
        if (extension.manifest) group.description = extension.manifest->description;
        for (const auto& tool : extension.tools) {
            adapter::McpToolInfo info;
            info.name = tool.name;
            info.full_label = toolcall::build_mcp_tool_name(extension.label, tool.name).name;
            info.description = tool.description;
            info.input_schema = boost::json::serialize(tool.input_schema);
            group.tools.push_back(std::move(info));
        }
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace corvo::plan
