#pragma once
// The v3 agent's run of a chat task: continue the task's stored run or start fresh, build the
// agent tree, run it once and hand its interrupts to the queue.

#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/agent_v3/service/task_execution.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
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

// The agent a turn's chat context chose: a custom agent's id, else its built-in type.
AgentKey agent_key_of(const chat::ChatContextEntity& chat_context);
// The turn limit of a task whose model sets none (or 0), as the plan loop has it.
inline constexpr std::uint32_t default_max_turns = 100;
// The task's first run configuration before the model's switches are read: ids, input, agent type,
// turn limits.
V2RunTaskConfig initial_run_config(const chat::ChatContextEntity& chat_context, const std::string& task_id);

// The task's first run configuration as the composition root derives it (the model's switches).
using RunConfigOf = std::function<boost::asio::awaitable<V2RunTaskConfig>(chat::SharedChatContextEntity, std::string)>;
// A framework error as the task cycle reports it.
using FrameworkTaskError = std::function<task::TaskExecError(framework::core::AgentError)>;

class AgentV3ServiceImpl final : public AgentV3Service {
public:
    AgentV3ServiceImpl(SharedTaskExecutionServices services, std::shared_ptr<TaskCheckpoints> checkpoints,
                       RunConfigOf run_config_of = {}, FrameworkTaskError task_error_of = {})
        : services_(std::move(services)),
          checkpoints_(std::move(checkpoints)),
          run_config_of_(std::move(run_config_of)),
          task_error_of_(std::move(task_error_of)) {}

    boost::asio::awaitable<std::expected<void, AgentV3Error>> execute_multi_agent_task(MultiAgentTaskRequest request);

    // The request made from the turn's chat context; errors as the task cycle reports them.
    boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(
        chat::SharedChatContextEntity chat_context, std::string task_id, base::CancellationToken token,
        std::shared_ptr<TaskMessageSink> messages) override;

private:
    boost::asio::awaitable<std::expected<void, AgentV3Error>> run(std::shared_ptr<MultiAgentTaskRequest> request);

    SharedTaskExecutionServices services_;
    std::shared_ptr<TaskCheckpoints> checkpoints_;
    RunConfigOf run_config_of_;
    FrameworkTaskError task_error_of_;
};

// The stored checkpoints of the task database, read through the hybrid provider.
class StoredTaskCheckpoints final : public TaskCheckpoints {
public:
    StoredTaskCheckpoints(std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store,
                          std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)> delete_session)
        : store_(std::move(store)), delete_session_(std::move(delete_session)) {}
    boost::asio::awaitable<std::expected<V2RunTaskConfig, framework::core::CheckpointError>> load_run_config(
        std::string task_id, std::shared_ptr<const TransientCheckpoint> transient) override;
    boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) override;

private:
    std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store_;
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)> delete_session_;
};

}  // namespace corvo::agent_v3::service
