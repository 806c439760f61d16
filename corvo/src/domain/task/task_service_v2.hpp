#pragma once
// The local task service: one `task` row per user message, run to its end: the creation step
// (the open-folder prompt when no folder is open), the root agent run, then the v3 agent or the
// client-rendered plan loop, whose messages are relayed to the turn in order.

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/task/task_cycle.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/task/task_service.hpp"

#include <memory>

namespace corvo::task {

class TaskServiceV2Impl final : public TaskServiceV2, private TaskCycle {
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
    // The v3 agent for the types it runs, else the client-rendered plan loop.
    boost::asio::awaitable<std::expected<void, TaskExecError>> run_execution_task(
        Task& task, chat::SharedChatContextEntity context, SharedTaskMessages store) override;

    std::shared_ptr<plan::PlanServiceV2> plans_;
    std::shared_ptr<history_v2::HistoryV2Service> history_;
    std::shared_ptr<agent_v3::AgentV3Service> agent_v3_;
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs_;
};

}  // namespace corvo::task
