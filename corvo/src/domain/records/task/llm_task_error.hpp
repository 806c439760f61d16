#pragma once
// The task error a failed model call reports.

#include "domain/records/task/task_exec_error.hpp"
#include "framework/core/error.hpp"

namespace corvo::task {

// Raw chat codes 4026 and 4000010: the prompt is over the token limit; other raw chat errors keep
// their code, message and data text; JSON repair errors by should_fix; blocked content keeps its
// rule; every other model error is a system error with its display text.
TaskExecError task_error_from_llm_error(framework::core::LLMError error);

}  // namespace corvo::task
