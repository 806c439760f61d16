#pragma once
// The MCP step of a cloud task's creation over the MCP service: the IDE's agent extensions for the
// turn's chat, and those capped for the task's agent.

#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/toolcall/mcp_service.hpp"

#include <memory>

namespace corvo::bootstrap {

void wire_cloud_task_mcp(plan::TurnContextHooks& hooks, std::shared_ptr<toolcall::McpService> service);

}  // namespace corvo::bootstrap
