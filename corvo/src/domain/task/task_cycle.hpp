#pragma once
// The execution cycle the two task services share: register the task's message relay, take the
// task row, then step it (create it, run it, write it back) until it ends, reporting a failure to
// the turn. A service gives its log tag and its run step; the cloud one also hooks the server
// task id into the write-back and the failure report.

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/task/task_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::task {

// A new task row of a turn: a fresh ObjectId, status none, both times now.
Task new_task(const agent_v3::GenTaskContext& context);

// A task of a type that works on files needs an open folder: without one the IDE gets an
// "open_folder" item, the task pauses, and the step fails with ProjectNotFoundError.
boost::asio::awaitable<std::expected<void, TaskExecError>> ask_for_folder_unless_open(
    chat::SharedChatContextEntity context, SharedTaskMessages store);

// Hands a task message to the store by its type: queue notices, fee and usage notices to their
// emit operations, everything else to `upsert_message`.
boost::asio::awaitable<void> relay_task_message(TaskMessages& store, chat::MessageInfo message);

// The root agent run of the task, stored under the task id by its first execution; a resumed task
// keeps it. Without a repository there is nothing to store.
boost::asio::awaitable<std::expected<void, TaskExecError>> ensure_root_agent_run(
    agent_run::AgentRunRepository* agent_runs, std::string task_id, chat::SharedChatContextEntity context);

// The placeholder answer of a run the user stopped, saved to the history (nothing without one).
boost::asio::awaitable<void> save_stopped_answer(history_v2::HistoryV2Service* history,
                                                 chat::SharedChatContextEntity context, std::string message_id,
                                                 std::string user_message_id, std::optional<std::string> agent_run_id);

class TaskCycle {
public:
    using StepResult = std::expected<void, TaskExecError>;
    using TaskResult = std::expected<TaskRecord, TaskExecError>;

    // Whether a task row that has already ended (completed, failed) still takes one step, which
    // only writes it back.
    enum class EndedTask { written_back, left_alone };

    TaskCycle(std::string log_tag, std::shared_ptr<TaskRepository> tasks, EndedTask ended);
    virtual ~TaskCycle() = default;

protected:
    // register_task_messages, then generate.
    boost::asio::awaitable<TaskResult> execute_cycle(std::string task_id, chat::SharedChatContextEntity context);
    boost::asio::awaitable<TaskResult> generate(chat::SharedChatContextEntity context, SharedTaskMessages store);
    // The turn's task row: created unless a row of the message exists.
    boost::asio::awaitable<TaskResult> create_nx_task(std::shared_ptr<const agent_v3::GenTaskContext> context);
    boost::asio::awaitable<StepResult> process_task(Task& task, chat::SharedChatContextEntity context,
                                                    SharedTaskMessages store);
    boost::asio::awaitable<StepResult> create_task(Task& task, chat::SharedChatContextEntity context,
                                                   SharedTaskMessages store);
    boost::asio::awaitable<void> task_failed(TaskExecError error, Task& task, SharedTaskMessages store);
    // The end of a run step: success finishes the turn's messages and completes the task; an error
    // fails it.
    boost::asio::awaitable<StepResult> finish_run(StepResult result, Task& task, TaskMessages& store);

    // The run of a created task.
    virtual boost::asio::awaitable<StepResult> run_execution_task(Task& task, chat::SharedChatContextEntity context,
                                                                  SharedTaskMessages store) = 0;
    // Before a stepped task is written back.
    virtual boost::asio::awaitable<void> before_write_back(Task&) { co_return; }
    // Before a failed task (a folder still missing aside) reports its error to the turn.
    virtual boost::asio::awaitable<void> before_error_report(Task) { co_return; }

    const std::string& log_tag() const { return log_tag_; }

    std::shared_ptr<TaskRepository> tasks_;

private:
    std::string log_tag_;
    EndedTask ended_;
};

}  // namespace corvo::task
