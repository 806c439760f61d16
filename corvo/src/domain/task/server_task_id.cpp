#include "domain/task/server_task_id.hpp"

namespace corvo::task {

boost::asio::awaitable<std::expected<void, TaskExecError>> store_server_task_id(std::shared_ptr<TaskRepository> rows,
                                                                               std::string task_id,
                                                                               std::string server_task_id) {
    using Result = std::expected<void, TaskExecError>;
    if (!rows) co_return Result{};
    auto found = co_await rows->get_by_task_id(std::move(task_id));
    if (!found) co_return std::unexpected(TaskExecError::infra(found.error().text()));
    if (!*found || (*found)->server_task_id) co_return Result{};
    Task row = std::move(**found);
    row.server_task_id = std::move(server_task_id);
    auto saved = co_await rows->update(std::move(row));
    if (!saved) co_return std::unexpected(TaskExecError::infra(saved.error().text()));
    co_return Result{};
}

}  // namespace corvo::task
