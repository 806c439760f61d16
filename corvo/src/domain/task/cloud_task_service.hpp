#pragma once
// The cloud task service: a task whose model loop runs on the agent server. The task row and its
// creation step are the local cycle's; the run hands the turn to the server-driven plan service on
// a job of its own, relays its messages in order, and ends once the loop and the task's background
// jobs have ended. A stop cancels and awaits those jobs, records the placeholder answer, and
// interrupts the task on the agent server.

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/task/task_cycle.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/task/task_service.hpp"

#include "corvo/base/task_set.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::task {

// The two run switches of a cloud task. `disabled` (the turn turns both off) wins; else an
// environment switch forces one on; else the plan's own three-state setting; else the model's.
struct CloudRunSwitches {
    bool native_function_call = false;
    bool parallel_tool_calling = false;
};
CloudRunSwitches cloud_run_switches(bool disabled, std::optional<bool> plan_native, std::optional<bool> plan_parallel,
                                    const model::CustomModel& model);

// The base agent type a v3 agent type's plan item is shown as ("builder_v3" as "builder").
std::string_view base_agent_type_name(std::string_view agent_type);

class CloudTaskServiceImpl final : public CloudTaskService, private TaskCycle {
public:
    CloudTaskServiceImpl(std::shared_ptr<TaskRepository> tasks, std::shared_ptr<plan::SimplePlanService> plans,
                         std::shared_ptr<history_v2::HistoryV2Service> history,
                         std::shared_ptr<agent_run::AgentRunRepository> agent_runs);

    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override;

private:
    // The server-driven plan loop on a job of its own, its messages relayed in order.
    boost::asio::awaitable<std::expected<void, TaskExecError>> run_execution_task(
        Task& task, chat::SharedChatContextEntity context, SharedTaskMessages store) override;
    // The run's "task_created" stores the server task id in the row; the copy held here must not
    // write it away.
    boost::asio::awaitable<void> before_write_back(Task& task) override;
    // The row keeps the status it was last written with, so that a resume of the turn runs the
    // task again; it only learns the server task the run created.
    boost::asio::awaitable<void> before_error_report(Task task) override;

    std::shared_ptr<plan::SimplePlanService> plans_;
    std::shared_ptr<history_v2::HistoryV2Service> history_;
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs_;
};

// The runs of cloud tasks, each on its own task so that a stop that ends the caller still lets the
// run finish its stop path; ended at shutdown.
base::TaskSet& cloud_task_runs();
void cancel_cloud_task_runs();
bool wait_cloud_task_runs_idle(std::chrono::milliseconds within);

}  // namespace corvo::task
