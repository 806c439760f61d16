#pragma once
// The local task service: one `task` row per user message, run to its end: the creation step
// (the open-folder prompt when no folder is open), the root agent run, then the v3 agent or the
// client-rendered plan loop, whose messages are relayed to the turn in order.

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/task/task_service.hpp"

#include <memory>

namespace corvo::task {

// A new task row of a turn: a fresh ObjectId, status none, both times now.
Task new_task(const agent_v3::GenTaskContext& context);


// A task of a type that works on files needs an open folder: without one the IDE gets an
// "open_folder" item, the task pauses, and the step fails with ProjectNotFoundError.
boost::asio::awaitable<std::expected<void, TaskExecError>> ask_for_folder_unless_open(
    chat::SharedChatContextEntity context, SharedTaskMessages store);

class TaskServiceV2Impl final : public TaskServiceV2 {
public:
    TaskServiceV2Impl(std::shared_ptr<TaskRepository> tasks, std::shared_ptr<plan::PlanServiceV2> plans,
                      std::shared_ptr<history_v2::HistoryV2Service> history,
                      std::shared_ptr<agent_v3::AgentV3Service> agent_v3,
                      std::shared_ptr<agent_run::AgentRunRepository> agent_runs);

    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create(
        std::shared_ptr<const agent_v3::GenTaskContext> context) override;
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create_nx(
        std::shared_ptr<const agent_v3::GenTaskContext> context) override;
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override;

private:
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> generate(chat::SharedChatContextEntity context,
                                                                             SharedTaskMessages store);
    boost::asio::awaitable<std::expected<void, TaskExecError>> process_task(Task& task,
                                                                           chat::SharedChatContextEntity context,
                                                                           SharedTaskMessages store);
    boost::asio::awaitable<std::expected<void, TaskExecError>> create_task(Task& task,
                                                                          chat::SharedChatContextEntity context,
                                                                          SharedTaskMessages store);
    boost::asio::awaitable<std::expected<void, TaskExecError>> run_execution_task(
        Task& task, chat::SharedChatContextEntity context, SharedTaskMessages store);
    boost::asio::awaitable<void> task_failed(TaskExecError error, Task& task, SharedTaskMessages store);

    std::shared_ptr<TaskRepository> tasks_;
    std::shared_ptr<plan::PlanServiceV2> plans_;
    std::shared_ptr<history_v2::HistoryV2Service> history_;
    std::shared_ptr<agent_v3::AgentV3Service> agent_v3_;
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs_;
};

// Hands a task message to the store by its type: queue notices, fee and usage notices to their
// emit operations, everything else to `upsert_message`.
boost::asio::awaitable<void> relay_task_message(TaskMessages& store, chat::MessageInfo message);

}  // namespace corvo::task
