#pragma once
// The v3 agent's run of a chat task: continue the task's stored run or start fresh, build the
// agent tree, run it once and hand its interrupts to the queue.

#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/agent_v3/service/task_execution.hpp"
#include "framework/checkpoint/checkpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::agent_v3::service {

// The task's stored runs as the service reads and clears them.
class TaskCheckpoints {
public:
    virtual ~TaskCheckpoints() = default;
    // The run configuration saved with the task's checkpoint (its transient part from `transient`);
    // CheckpointError NotFound when the task has none.
    virtual boost::asio::awaitable<std::expected<V2RunTaskConfig, framework::core::CheckpointError>> load_run_config(
        std::string task_id, std::shared_ptr<const TransientCheckpoint> transient) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) = 0;
};

class AgentV3ServiceImpl final : public AgentV3Service {
public:
    AgentV3ServiceImpl(SharedTaskExecutionServices services, std::shared_ptr<TaskCheckpoints> checkpoints)
        : services_(std::move(services)), checkpoints_(std::move(checkpoints)) {}

    boost::asio::awaitable<std::expected<void, AgentV3Error>> execute_multi_agent_task(MultiAgentTaskRequest request);

    // The request made from the turn's chat context; errors as the task cycle reports them.
    boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(
        chat::SharedChatContextEntity chat_context, std::string task_id, base::CancellationToken token,
        std::shared_ptr<TaskMessageSink> messages) override;

private:
    SharedTaskExecutionServices services_;
    std::shared_ptr<TaskCheckpoints> checkpoints_;
};

}  // namespace corvo::agent_v3::service
