#include "domain/task/task_service_v2.hpp"
#include "domain/task/v3_message_sink.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "framework/core/task_control.hpp"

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

// The relay's end of the plan loop's event channel: every message goes into the queue the step
// reads; closing it ends the relay once the queued messages are read. The queue is bounded, and a
// full one makes the plan loop wait: each message holds its plan item whole (a streamed answer up
// to its latest token), so a model that streams faster than the relay hands items on would
// otherwise pile up a copy of the answer for every token.
constexpr std::size_t relay_capacity = 16;

class RelayChannel final : public plan::PlanEventChannel {
public:
    explicit RelayChannel(base::AsyncQueue<chat::MessageInfo>::Sender sender) : sender_(std::move(sender)) {}
    asio::awaitable<void> send_message(chat::MessageInfo message) override {
        base::AsyncQueue<chat::MessageInfo>::Sender sender;
        {
            std::lock_guard lock(mutex_);
            sender = sender_;
        }
        // Only a full queue is waited on, in a send of its own.
        if (sender && sender.offer(message) == base::SendStatus::full) co_await sender.send(std::move(message));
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

TaskServiceV2Impl::TaskServiceV2Impl(std::shared_ptr<TaskRepository> tasks, std::shared_ptr<plan::PlanServiceV2> plans,
                                     std::shared_ptr<history_v2::HistoryV2Service> history,
                                     std::shared_ptr<agent_v3::AgentV3Service> agent_v3,
                                     std::shared_ptr<agent_run::AgentRunRepository> agent_runs)
    : TaskCycle("[TaskServiceV2]", std::move(tasks), EndedTask::written_back),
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
    co_return co_await create_nx_task(std::move(context));
}

asio::awaitable<TaskResult> TaskServiceV2Impl::execute_task(std::string task_id,
                                                            chat::SharedChatContextEntity context) {
    co_return co_await execute_cycle(std::move(task_id), std::move(context));
}

asio::awaitable<StepResult> TaskServiceV2Impl::run_execution_task(Task& task, chat::SharedChatContextEntity context,
                                                                  SharedTaskMessages store) {
    auto root_run = co_await ensure_root_agent_run(agent_runs_.get(), task.task_id, context);
    if (!root_run) co_return root_run;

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
        auto [sender, receiver] = base::AsyncQueue<chat::MessageInfo>::make(ex, relay_capacity);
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
                    co_await save_stopped_answer(history_.get(), context, plan_context.task_id,
                                                 plan_context.user_message_id, plan_context.task_id);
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
    co_return co_await finish_run(std::move(result), task, *store);
}

}  // namespace corvo::task
