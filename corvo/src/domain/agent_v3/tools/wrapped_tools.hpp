#pragma once
// The v3 tools a cloud task's server calls, each behind the snake_case tool interface, for the
// tool-call service's tool list.

#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

struct WrappedTools {
    std::vector<toolcall::SharedTool> tools;  // in the cloud task's order
    std::vector<std::string> failures;        // "<tool>: <why it could not be made>"
};

// Glob, LS, Grep, Read, Edit, GetDiagnostics, MultiEdit, CompactFake, CheckCommandStatus, WebFetch,
// AskUserQuestion, write_refactor_output and NotifyUser, made from the catalogue with the
// services in `input`; a tool the build cannot make is left out and named in the failures.
WrappedTools cloud_task_wrapped_tools(const ToolCreationInput& input);

// Write and ExitPlanMode with their streaming lifecycle, new wrappers on every call, for a task's
// streaming tool list.
WrappedTools task_streaming_wrapped_tools(const ToolCreationInput& input);

}  // namespace corvo::agent_v3::tools
