#pragma once
// The text forms of a task run's error: the display text shown in logs and in telemetry, and the
// debug form that names the kind and its fields.

#include "domain/records/task/task_exec_error.hpp"

#include <string>

namespace corvo::task {

// "[task] LLM remote error, code: 3005, message: m, extra: Some(\"x\")", "[task] system error: x", ...
std::string display_text(const TaskExecError& error);

// "LLMRemoteError { code: 3005, message: \"m\", extra: None, model_call_chain: None }", "SystemError(\"x\")", ...
std::string debug_text(const TaskExecError& error);

}  // namespace corvo::task
