#pragma once
// The stored task row's id on the agent server: set once, by the task's first "task_created".

#include "domain/records/task/task_exec_error.hpp"
#include "domain/task/task_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::task {

// A row that already has a server task id, or no row, is left as it is; a failing read or write
// is an `InfraError` with the store's text.
boost::asio::awaitable<std::expected<void, TaskExecError>> store_server_task_id(std::shared_ptr<TaskRepository> rows,
                                                                               std::string task_id,
                                                                               std::string server_task_id);

}  // namespace corvo::task
