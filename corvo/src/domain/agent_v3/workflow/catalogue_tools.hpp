#pragma once
// The factory's custom tools from the v3 tool catalogue: a custom tool list's code (some are the
// snake_case codes of the tools the v3 tools replace) finds its catalogue entry, and the tool is
// created from the factory's services registry.

#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include <memory>
#include <optional>

namespace corvo::agent_v3::workflow {

// The catalogue code that stands for a code of the custom tool order.
toolcall::ToolName catalogue_code_of(toolcall::ToolName code);

CustomToolMaker catalogue_tool_maker(std::shared_ptr<const framework::TypeRegistry> services);

}  // namespace corvo::agent_v3::workflow
