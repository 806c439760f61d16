#pragma once
// The stored plan item of one tool call of a turn: the call as the model made it, its status
// through confirmation and run, and its result. Shared by the server-driven and the
// client-rendered plan loops.

#include "domain/records/agent_v3/types/agent_type.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::plan {

enum class ToolStatus : std::uint8_t {
    UnConfirmed = 0,
    Confirmed = 1,
    InProgress = 2,
    Completed = 3,
    Skipped = 4,
    Failed = 5,
    AutoRunConfigChange = 6,
};

// The status's name as logs print it ("UnConfirmed", ...).
std::string_view tool_status_name(ToolStatus status);

struct PlanItemToolCall {
    std::string agent_run_id;
    std::string toolcall_id;
    std::string tool_name;
    boost::json::value tool_params;
    std::optional<std::string> tool_result;  // the result's JSON text once the call ran
    ToolStatus status = ToolStatus::InProgress;
    std::optional<boost::json::value> tool_meta;
};
using ToolCall = PlanItemToolCall;

struct PlanItem {
    std::string plan_item_id;
    std::string guideline_id;
    std::string task_id;
    std::string tool_id;
    PlanItemToolCall tool_call;
    std::string thought;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch
    std::int64_t updated_at = 0;
    bool deleted = false;
    std::optional<agent_v3::AgentType> agent_type;
};

// "PlanItem { plan_item_id: \"..\", ... }", for the debug log lines.
std::string debug_form(const PlanItem& item);

}  // namespace corvo::plan
