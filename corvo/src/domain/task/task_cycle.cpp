#include "domain/task/task_cycle.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/records/task/task_error_status.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::task {

namespace asio = boost::asio;
using agent_v3::AgentType;
using StepResult = TaskCycle::StepResult;
using TaskResult = TaskCycle::TaskResult;

Task new_task(const agent_v3::GenTaskContext& context) {
    Task t;
    t.task_id = util::new_object_id();
    t.session_id = context.chat_session_id;
    t.message_id = context.message_id;
    t.status = TaskStatus::none;
    t.created_at = std::chrono::system_clock::now();
    t.updated_at = std::chrono::system_clock::now();
    return t;
}

asio::awaitable<StepResult> ask_for_folder_unless_open(chat::SharedChatContextEntity context, SharedTaskMessages store) {
    auto input = context->gen_task_context();
    const AgentType type = context->agent_type();
    const bool needs_folder = type != AgentType::chat && type != AgentType::chat_v3;
    const auto& folders = input ? input->agent_context.workspace_folders : std::nullopt;
    if (needs_folder && (!folders || folders->empty())) {
        chat::MessagePlanItem item;
        item.tool_call_info.name = "open_folder";
        chat::MessageInfo prompt = chat::make_message_info(std::move(item));
        (void)co_await store->upsert_message(std::move(prompt));
        co_await store->pause_task();
        co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::ProjectNotFoundError,
                                                    "project folder not exists"));
    }
    co_return StepResult{};
}

asio::awaitable<void> relay_task_message(TaskMessages& store, chat::MessageInfo message) {
    using T = chat::MessageInfoType;
    switch (message.message_type) {
        case T::queuing:
            if (message.event) co_await store.emit_queuing(std::move(*message.event));
            co_return;
        case T::fee_usage:
            if (message.fee_usage) co_await store.emit_fee_usage(std::move(*message.fee_usage));
            co_return;
        case T::notify_usage:
            if (message.notify_usage) co_await store.emit_notify_usage(std::move(*message.notify_usage));
            co_return;
        default: (void)co_await store.upsert_message(std::move(message));
    }
}

asio::awaitable<StepResult> ensure_root_agent_run(agent_run::AgentRunRepository* agent_runs, std::string task_id,
                                                  chat::SharedChatContextEntity context) {
    if (!agent_runs) co_return StepResult{};
    auto provider = context->agent_provider();
    std::string agent_id = provider ? provider->agent_id() : std::string{};
    provider.reset();
    auto stored_run = co_await agent_runs->find_by_agent_run_id(task_id);
    if (!stored_run) co_return std::unexpected(TaskExecError::infra(stored_run.error().text()));
    if (*stored_run) co_return StepResult{};
    std::optional<std::string> run_id = std::move(task_id);
    std::optional<std::string> no_parent;
    auto run = co_await agent_runs->create(std::move(agent_id), std::move(no_parent), std::move(run_id));
    if (!run) co_return std::unexpected(TaskExecError::infra(run.error().text()));
    co_return StepResult{};
}

asio::awaitable<void> save_stopped_answer(history_v2::HistoryV2Service* history, chat::SharedChatContextEntity context,
                                          std::string message_id, std::string user_message_id,
                                          std::optional<std::string> agent_run_id) {
    if (!history) co_return;
    chat::AgentContext agent_context = context->agent_context();
    (void)co_await history->save_exception_message(std::move(agent_context), std::move(context), std::move(message_id),
                                                   std::move(user_message_id), history_v2::ExceptionKind::UserStopped,
                                                   true, std::move(agent_run_id));
}

TaskCycle::TaskCycle(std::string log_tag, std::shared_ptr<TaskRepository> tasks, EndedTask ended)
    : tasks_(std::move(tasks)), log_tag_(std::move(log_tag)), ended_(ended) {}

asio::awaitable<TaskResult> TaskCycle::execute_cycle(std::string task_id, chat::SharedChatContextEntity context) {
    CORVO_LOG_INFO("{} register callback start", log_tag_);
    CORVO_LOG_INFO("{} register task messages", log_tag_);
    auto store = co_await TaskMessages::make(task_id, context);
    RegisteredStore registered(task_id, store);
    co_return co_await generate(std::move(context), store);
}

asio::awaitable<TaskResult> TaskCycle::create_nx_task(std::shared_ptr<const agent_v3::GenTaskContext> context) {
    if (!context) co_return std::unexpected(TaskExecError::system("task without task input"));
    Task fresh = new_task(*context);
    auto stored = co_await tasks_->create_nx(std::move(fresh));
    if (!stored) co_return std::unexpected(TaskExecError::infra(stored.error().text()));
    co_return std::move(*stored);
}

asio::awaitable<TaskResult> TaskCycle::generate(chat::SharedChatContextEntity context, SharedTaskMessages store) {
    CORVO_LOG_INFO("{} generate start", log_tag_);
    auto input = context ? context->gen_task_context() : nullptr;
    if (!input) co_return std::unexpected(TaskExecError::system("task without task input"));
    auto created = co_await create_nx_task(std::move(input));
    if (!created) co_return std::unexpected(std::move(created.error()));
    Task task = std::move(*created);
    const bool ended = task.status == TaskStatus::completed || task.status == TaskStatus::failed;
    if (ended && ended_ == EndedTask::left_alone) co_return task;
    do {
        auto step = co_await process_task(task, context, store);
        if (!step) co_await task_failed(std::move(step.error()), task, store);
    } while (task.status == TaskStatus::none || task.status == TaskStatus::created);
    co_return task;
}

asio::awaitable<StepResult> TaskCycle::process_task(Task& task, chat::SharedChatContextEntity context,
                                                    SharedTaskMessages store) {
    CORVO_LOG_INFO("{} process task start, status {}", log_tag_, task_status_debug(task.status));
    StepResult step;
    switch (task.status) {
        case TaskStatus::none:
        case TaskStatus::project_not_found: step = co_await create_task(task, context, store); break;
        case TaskStatus::created: step = co_await run_execution_task(task, context, store); break;
        case TaskStatus::completed:
        case TaskStatus::failed: break;
    }
    if (!step) co_return step;
    if (task.status == TaskStatus::project_not_found) co_return StepResult{};
    CORVO_LOG_INFO("{}", task_log_line(task));
    co_await before_write_back(task);
    auto saved = co_await tasks_->update(task);
    if (!saved) co_return std::unexpected(TaskExecError::infra(saved.error().text()));
    co_return StepResult{};
}

asio::awaitable<StepResult> TaskCycle::create_task(Task& task, chat::SharedChatContextEntity context,
                                                   SharedTaskMessages store) {
    CORVO_LOG_INFO("{} create task start", log_tag_);
    task.status = TaskStatus::created;
    auto folder = co_await ask_for_folder_unless_open(context, store);
    if (!folder) co_return folder;
    CORVO_LOG_DEBUG("{} create task: {}", log_tag_, task_debug_form(task));
    co_return StepResult{};
}

asio::awaitable<void> TaskCycle::task_failed(TaskExecError error, Task& task, SharedTaskMessages store) {
    const bool missing_folder = error.kind == TaskExecError::Kind::ProjectNotFoundError;
    task.status = missing_folder ? TaskStatus::project_not_found : TaskStatus::failed;
    CORVO_LOG_INFO("{} task failed: {}", log_tag_, debug_text(error));
    if (missing_folder) co_return;
    co_await before_error_report(task);
    auto status = serialize_task_error(std::move(error));
    co_await store->finish_with_error(std::move(status));
}

asio::awaitable<StepResult> TaskCycle::finish_run(StepResult result, Task& task, TaskMessages& store) {
    if (!result) {
        task.status = TaskStatus::failed;
        co_return result;
    }
    co_await store.finish_messages();
    task.status = TaskStatus::completed;
    co_return StepResult{};
}

}  // namespace corvo::task
