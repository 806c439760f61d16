#pragma once
// Small steps the parts of tool call execution share: the record's view for the IDE, its
// analytics report, and the error forms.

#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::agent_v3::toolcall_steps {

// The record's update event with the agent's identifiers.
framework::core::ToolcallUpdateEvent update_event(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record);
void publish(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record);

// Sends the record's report at the phase unless the tool is excluded.
void report(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record, ToolCallPhaseReport phase,
            bool no_decision_needed, std::optional<std::uint64_t> elapsed_ms = std::nullopt);

// Whether the agent's tool-name map knows the name.
bool known_tool(std::shared_ptr<const ToolcallExecutionContext> ctx, const std::string& name);

inline std::unexpected<framework::core::AgentError> internal(std::string text) {
    return std::unexpected(framework::core::AgentError::internal(std::move(text)));
}

}  // namespace corvo::agent_v3::toolcall_steps
