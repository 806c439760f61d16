#include "domain/task/task_service_v2.hpp"
#include "domain/task/v3_message_sink.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/records/task/task_error_status.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "framework/core/task_control.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

namespace corvo::task {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using agent_v3::AgentType;
using TaskResult = std::expected<TaskRecord, TaskExecError>;
using StepResult = std::expected<void, TaskExecError>;

}  // namespace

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

namespace {

// The relay's end of the plan loop's event channel: every message goes into the queue the step
// reads; closing it ends the relay once the queued messages are read.
class RelayChannel final : public plan::PlanEventChannel {
public:
    explicit RelayChannel(base::AsyncQueue<chat::MessageInfo>::Sender sender) : sender_(std::move(sender)) {}
    asio::awaitable<void> send_message(chat::MessageInfo message) override {
        base::AsyncQueue<chat::MessageInfo>::Sender sender;
        {
            std::lock_guard lock(mutex_);
            sender = sender_;
        }
        if (sender) co_await sender.send(std::move(message));
    }
    void close() {
        std::lock_guard lock(mutex_);
        sender_.reset();
    }

private:
    std::mutex mutex_;
    base::AsyncQueue<chat::MessageInfo>::Sender sender_;
};

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace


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

TaskServiceV2Impl::TaskServiceV2Impl(std::shared_ptr<TaskRepository> tasks, std::shared_ptr<plan::PlanServiceV2> plans,
                                     std::shared_ptr<history_v2::HistoryV2Service> history,
                                     std::shared_ptr<agent_v3::AgentV3Service> agent_v3,
                                     std::shared_ptr<agent_run::AgentRunRepository> agent_runs)
    : tasks_(std::move(tasks)),
      plans_(std::move(plans)),
      history_(std::move(history)),
      agent_v3_(agent_v3 ? std::move(agent_v3) : std::make_shared<agent_v3::UnavailableAgentV3Service>()),
      agent_runs_(std::move(agent_runs)) {}

asio::awaitable<TaskResult> TaskServiceV2Impl::create(std::shared_ptr<const agent_v3::GenTaskContext> context) {
    if (!context) co_return std::unexpected(TaskExecError::system("task without task input"));
    Task fresh = new_task(*context);
    auto stored = co_await tasks_->create(std::move(fresh));
    if (!stored) co_return std::unexpected(TaskExecError::infra(stored.error().text()));
    co_return std::move(*stored);
}

asio::awaitable<TaskResult> TaskServiceV2Impl::create_nx(std::shared_ptr<const agent_v3::GenTaskContext> context) {
    if (!context) co_return std::unexpected(TaskExecError::system("task without task input"));
    Task fresh = new_task(*context);
    auto stored = co_await tasks_->create_nx(std::move(fresh));
    if (!stored) co_return std::unexpected(TaskExecError::infra(stored.error().text()));
    co_return std::move(*stored);
}

asio::awaitable<TaskResult> TaskServiceV2Impl::execute_task(std::string task_id,
                                                            chat::SharedChatContextEntity context) {
    CORVO_LOG_INFO("[TaskServiceV2] register callback start");
    CORVO_LOG_INFO("[TaskServiceV2] register task messages");
    auto store = co_await TaskMessages::make(task_id, context);
    RegisteredStore registered(task_id, store);
    auto done = co_await generate(std::move(context), store);
    co_return done;
}

asio::awaitable<TaskResult> TaskServiceV2Impl::generate(chat::SharedChatContextEntity context,
                                                        SharedTaskMessages store) {
    CORVO_LOG_INFO("[TaskServiceV2] generate start");
    auto input = context ? context->gen_task_context() : nullptr;
    if (!input) co_return std::unexpected(TaskExecError::system("task without task input"));
    auto created = co_await create_nx(input);
    if (!created) co_return std::unexpected(std::move(created.error()));
    Task task = std::move(*created);
    do {
        auto step = co_await process_task(task, context, store);
        if (!step) co_await task_failed(std::move(step.error()), task, store);
    } while (task.status == TaskStatus::none || task.status == TaskStatus::created);
    co_return task;
}

asio::awaitable<StepResult> TaskServiceV2Impl::process_task(Task& task, chat::SharedChatContextEntity context,
                                                            SharedTaskMessages store) {
    CORVO_LOG_INFO("[TaskServiceV2] process task start, status {}", task_status_debug(task.status));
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
    auto saved = co_await tasks_->update(task);
    if (!saved) co_return std::unexpected(TaskExecError::infra(saved.error().text()));
    co_return StepResult{};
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

asio::awaitable<StepResult> TaskServiceV2Impl::create_task(Task& task, chat::SharedChatContextEntity context,
                                                           SharedTaskMessages store) {
    CORVO_LOG_INFO("[TaskServiceV2] create task start");
    task.status = TaskStatus::created;
    auto folder = co_await ask_for_folder_unless_open(context, store);
    if (!folder) co_return folder;
    CORVO_LOG_DEBUG("[TaskServiceV2] create task: {}", task_debug_form(task));
    co_return StepResult{};
}

asio::awaitable<StepResult> TaskServiceV2Impl::run_execution_task(Task& task, chat::SharedChatContextEntity context,
                                                                  SharedTaskMessages store) {
    auto provider = context->agent_provider();
    std::string agent_id = provider ? provider->agent_id() : std::string{};
    provider.reset();
    // A resumed task keeps the root run its first execution stored under the task id.
    auto stored_run = co_await agent_runs_->find_by_agent_run_id(task.task_id);
    if (!stored_run) co_return std::unexpected(TaskExecError::infra(stored_run.error().text()));
    if (!*stored_run) {
        std::optional<std::string> run_id = task.task_id;
        std::optional<std::string> no_parent;
        auto run = co_await agent_runs_->create(std::move(agent_id), std::move(no_parent), std::move(run_id));
        if (!run) co_return std::unexpected(TaskExecError::infra(run.error().text()));
    }

    StepResult result;
    if (agent_v3::agent_type_traits(context->agent_type()).runs_v3_agent) {
        CORVO_LOG_INFO("[TaskServiceV2] agent_type: {} execute_for_v3 enabled",
                       agent_v3::agent_type_as_str(context->agent_type()));
        try {
            base::CancellationToken v3_token = context->child_cancellation_token();
            std::string v3_task_id = task.task_id;
            std::shared_ptr<agent_v3::TaskMessageSink> v3_messages = make_v3_message_sink(store);
            result = co_await agent_v3_->run_task(context, std::move(v3_task_id), std::move(v3_token),
                                                  std::move(v3_messages));
        } catch (...) {
            result = std::unexpected(TaskExecError::system(exception_text(std::current_exception())));
        }
        if (result) CORVO_LOG_INFO("[TaskServiceV2] Agent V3 task completed successfully");
    } else {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, receiver] = base::AsyncQueue<chat::MessageInfo>::make(ex);
        auto channel = std::make_shared<RelayChannel>(std::move(sender));
        auto token = context->child_cancellation_token();
        auto framework_task = framework::core::FrameworkTask::create(task.task_id, token);
        auto registration = framework::core::task_registry()->register_task_control(framework_task, task.task_id);
        const auto run_token = framework_task.cancel_token().child();

        plan::PlanContext plan_context = plan::new_plan_context(task.task_id, context);
        plan_context.chat_session_id = task.session_id;
        // The entity's model: a retry with another model runs on a fork that holds it.
        plan_context.current_model_info = context->get_model_info();

        auto background = [&]() -> asio::awaitable<StepResult> {
            StepResult out;
            try {
                plan::RunHandle run_handle = std::make_shared<plan::PlanRun>();
                plan::PlanEventSender sender = channel;
                auto plan_run = plans_->execute_plan(plan_context, context, std::move(sender), std::move(run_handle));
                auto stopped = run_token.cancelled();
                auto raced = co_await (std::move(plan_run) || std::move(stopped));
                if (raced.index() == 0) {
                    out = std::move(std::get<0>(raced));
                } else {
                    if (history_) {
                        chat::AgentContext agent_context = context->agent_context();
                        std::optional<std::string> run_id = plan_context.task_id;
                        (void)co_await history_->save_exception_message(
                            std::move(agent_context), context, plan_context.task_id, plan_context.user_message_id,
                            history_v2::ExceptionKind::UserStopped, true, std::move(run_id));
                    }
                    out = std::unexpected(TaskExecError::user_stopped());
                }
            } catch (...) {
                out = std::unexpected(TaskExecError::system(exception_text(std::current_exception())));
            }
            channel->close();
            co_return out;
        };
        auto relay = [&]() -> asio::awaitable<void> {
            while (auto message = co_await receiver.recv()) co_await relay_task_message(*store, std::move(*message));
        };
        auto running = background();
        auto relaying = relay();
        result = co_await (std::move(running) && std::move(relaying));
    }
    if (!result) {
        task.status = TaskStatus::failed;
        co_return result;
    }
    co_await store->finish_messages();
    task.status = TaskStatus::completed;
    co_return StepResult{};
}

asio::awaitable<void> TaskServiceV2Impl::task_failed(TaskExecError error, Task& task, SharedTaskMessages store) {
    const bool missing_folder = error.kind == TaskExecError::Kind::ProjectNotFoundError;
    task.status = missing_folder ? TaskStatus::project_not_found : TaskStatus::failed;
    CORVO_LOG_INFO("[TaskServiceV2] task failed: {}", debug_text(error));
    auto status = serialize_task_error(std::move(error));
    if (missing_folder) co_return;
    co_await store->finish_with_error(std::move(status));
}

}  // namespace corvo::task
