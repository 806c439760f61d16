#pragma once
// The task error a plan loop reports for a failure of the agent framework.

#include "domain/records/task/task_exec_error.hpp"
#include "framework/core/error.hpp"

namespace corvo::plan {

// Model errors keep their kind (a prompt over the token limit, a remote error with its code, JSON
// to repair, blocked content), as do the turn limit, the tool retry limit, a repeated tool call,
// a cancel and a failed emit; a prompt that cannot be rendered is a model error; anything else is
// a system error with the framework error's display text.
task::TaskExecError convert_task_run_error(framework::core::AgentError error);

}  // namespace corvo::plan
