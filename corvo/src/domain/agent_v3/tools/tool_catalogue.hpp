#pragma once
// The v3 tools an agent's custom tool list can name: each tool's name with the function that
// creates it from what a tool needs of its agent (run configuration, model, services by type).

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "framework/tool/tool.hpp"
#include "framework/type_registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

struct TaskSubAgent;

// What a creation function may read: the agent's run configuration, the services of the factory,
// by type (an absent service is the function's error to report), and for the Task tool the
// sub-agents of the agent whose box it joins.
struct ToolCreationInput {
    const V2RunTaskConfig* run_config = nullptr;
    std::shared_ptr<const framework::TypeRegistry> services;
    const std::vector<TaskSubAgent>* sub_agents = nullptr;
};

using ToolCreation =
    std::function<std::expected<std::shared_ptr<framework::tool::Tool>, std::string>(const ToolCreationInput& input)>;

struct ToolCatalogueItem {
    std::string_view name;          // the name the created tool reports
    toolcall::ToolName code;        // its tool-name code
    ToolCreation create;
};

// The tools this build can create, in the custom tool list's order.
std::span<const ToolCatalogueItem> v3_tool_catalogue();
const ToolCatalogueItem* find_v3_tool(toolcall::ToolName code);

}  // namespace corvo::agent_v3::tools
