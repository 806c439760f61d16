#pragma once
// The MCP servers and tools of the IDE's agent extensions, as the IDE lists them.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct ListAgentExtensionParams {
    std::optional<std::vector<std::string>> white_list;
    std::optional<std::vector<std::string>> black_list;
    std::optional<std::int64_t> timeout;
    bool operator==(const ListAgentExtensionParams&) const = default;
};
CORVO_JSON_RECORD(ListAgentExtensionParams, (), (white_list, black_list, timeout))
constexpr json::RecordOptions corvo_json_options(const ListAgentExtensionParams*) {
    return {.naming = json::Naming::camel_case};
}

struct AgentExtensionManifest {
    std::string id;
    std::string description;
    bool operator==(const AgentExtensionManifest&) const = default;
};
CORVO_JSON_RECORD(AgentExtensionManifest, (), (id, description))

struct AgentExtensionTool {
    std::string name;
    std::string description;
    boost::json::value input_schema;
    bool operator==(const AgentExtensionTool&) const = default;
};
CORVO_JSON_RECORD(AgentExtensionTool, (), (name, description, input_schema))
inline constexpr std::string_view agent_extension_tool_defaulted[] = {"description", "input_schema"};
constexpr json::RecordOptions corvo_json_options(const AgentExtensionTool*) {
    return {.naming = json::Naming::camel_case, .defaulted = agent_extension_tool_defaulted};
}

struct AgentExtension {
    std::string id;
    std::string label;
    std::optional<AgentExtensionManifest> manifest;
    std::vector<AgentExtensionTool> tools;
    bool operator==(const AgentExtension&) const = default;
};
CORVO_JSON_RECORD(AgentExtension, (), (id, label, manifest, tools))
inline constexpr std::string_view agent_extension_defaulted[] = {"tools"};
constexpr json::RecordOptions corvo_json_options(const AgentExtension*) {
    return {.null_for_absent = true, .defaulted = agent_extension_defaulted};
}

// The part of a custom agent's record that the MCP listing reads.
enum class McpSelectionMode { listed_only, all_but_excluded };

struct AgentMcpRelation {
    std::string server_id;
    std::vector<std::string> disabled_tools;
    bool excluded = false;
};

struct AgentMcpConfig {
    McpSelectionMode mode = McpSelectionMode::all_but_excluded;
    std::vector<AgentMcpRelation> relations;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::ListAgentExtensionParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::AgentExtensionManifest);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::AgentExtensionTool);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::AgentExtension);
