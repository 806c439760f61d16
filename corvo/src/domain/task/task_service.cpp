#include "domain/task/task_service.hpp"

#include "infrastructure/util/object_id.hpp"

namespace corvo::task {

boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> UnavailableTaskServiceV2::create(
    std::shared_ptr<const agent_v3::GenTaskContext>) {
    TaskRecord record;
    record.task_id = util::new_object_id();
    co_return record;
}

boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> UnavailableTaskServiceV2::create_nx(
    std::shared_ptr<const agent_v3::GenTaskContext>) {
    TaskRecord record;
    record.task_id = util::new_object_id();
    co_return record;
}

boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> UnavailableTaskServiceV2::execute_task(
    std::string, chat::SharedChatContextEntity) {
    co_return std::unexpected(TaskExecError::system("TaskServiceV2::execute_task is not available"));
}

boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> UnavailableCloudTaskService::execute_task(
    std::string, chat::SharedChatContextEntity) {
    co_return std::unexpected(TaskExecError::system("CloudTaskService::execute_task is not available"));
}

}  // namespace corvo::task
