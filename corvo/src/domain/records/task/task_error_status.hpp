#pragma once
// The error status a task error reaches the IDE as: its code, message and, for a remote model
// failure or an over-long tool name, its details.

#include "domain/records/task/task_exec_error.hpp"
#include "infrastructure/protocol/reply.hpp"

namespace corvo::task {

protocol::ErrorResponse serialize_task_error(TaskExecError error);

}  // namespace corvo::task
