#pragma once
// The stored plan item of one tool call, as far as the server-driven loop reads it.

#include <string>

namespace corvo::plan {

struct PlanItemToolCall {
    std::string tool_name;
};

struct PlanItem {
    PlanItemToolCall tool_call;
};

}  // namespace corvo::plan
