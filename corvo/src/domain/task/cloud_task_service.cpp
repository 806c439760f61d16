#include "domain/task/cloud_task_service.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/task/server_task_id.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <variant>

namespace corvo::task {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using agent_v3::AgentType;
using StepResult = std::expected<void, TaskExecError>;

asio::awaitable<void> stop_signal(base::CancellationToken token) { co_await token.cancelled(); }

// The end of a run, kept until the run's caller takes it (or forever, when a stop ended the caller).
class RunEnd {
public:
    explicit RunEnd(asio::any_io_executor ex) : done_(ex, 1) {}
    void finish(StepResult result) {
        {
            std::lock_guard lock(m_);
            result_ = std::move(result);
        }
        (void)done_.try_send(boost::system::error_code{});
    }
    asio::awaitable<StepResult> wait() {
        (void)co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(m_);
        co_return result_;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
    std::mutex m_;
    StepResult result_;
};

bool runs_on_v3(AgentType type) {
    auto version = agent::get_cloud_agent_version(type);
    return version && *version == agent::CloudAgentVersion::v3;
}

// The user stopped the run: the placeholder answer and the history notice, once per task.
asio::awaitable<void> record_stop(plan::SimplePlanService& plans, history_v2::HistoryV2Service* history,
                                  chat::SharedChatContextEntity context, plan::SharedTaskEntity task) {
    if (!task->compare_and_set_state(0, 1)) co_return;
    if (!runs_on_v3(context->agent_type()))
        co_await save_stopped_answer(history, context, task->message_id(), task->user_message_id(),
                                     task->agent_run_id());
    co_await plans.interrupt_task(context, task);
    co_await plans.notify_turn_history_change(context, task);
}

// The run of the loop: the loop raced against the stop; then the task's background jobs.
asio::awaitable<StepResult> plan_job(std::shared_ptr<plan::SimplePlanService> plans,
                                     std::shared_ptr<history_v2::HistoryV2Service> history,
                                     plan::PlanContext plan_context, chat::SharedChatContextEntity context,
                                     plan::TurnMessageSender sender, plan::SharedTaskEntity task) {
    auto stop = context->child_cancellation_token();
    StepResult out;
    {
        auto run = plans->do_create_cloud_agent_task(std::move(plan_context), context, sender, task);
        auto raced = co_await (stop_signal(stop) || std::move(run));
        if (raced.index() == 1) {
            out = std::move(std::get<1>(raced));
            if (out) out = co_await task->jobs().drain();
        } else {
            out = std::unexpected(TaskExecError::user_stopped());
        }
    }
    // Whatever is left of the background work ends before the task does, also after a stop.
    co_await task->jobs().cancel_and_wait();
    if (!out && out.error().kind == TaskExecError::Kind::UserStopped)
        co_await record_stop(*plans, history.get(), context, task);
    if (out)
        task->mark_completed();
    else
        task->mark_failed();
    co_await task->listeners().cancel_and_wait();
    sender.reset();
    co_return out;
}

asio::awaitable<void> run_plan_job(std::shared_ptr<RunEnd> end, asio::awaitable<StepResult> job) {
    StepResult result;
    try {
        result = co_await std::move(job);
    } catch (const std::exception& e) {
        result = std::unexpected(TaskExecError::system(e.what()));
    } catch (...) {
        result = std::unexpected(TaskExecError::system("background task failed"));
    }
    end->finish(std::move(result));
}

}  // namespace

CloudRunSwitches cloud_run_switches(bool disabled, std::optional<bool> plan_native, std::optional<bool> plan_parallel,
                                    const model::CustomModel& model) {
    CloudRunSwitches out;
    if (disabled) return out;
    const auto& flags = model.function_extra_config;
    if (base::read_env(base::env::force_native_function_call).as_bool())
        out.native_function_call = true;
    else if (plan_native)
        out.native_function_call = *plan_native;
    else
        out.native_function_call = flags && flags->native_function_call.value_or(false);
    if (base::read_env(base::env::force_parallel_tool_calling).as_bool())
        out.parallel_tool_calling = true;
    else if (plan_parallel)
        out.parallel_tool_calling = *plan_parallel;
    else
        out.parallel_tool_calling = flags && flags->parallel_tool_calling.value_or(false);
    return out;
}

std::string_view base_agent_type_name(std::string_view agent_type) {
    if (agent_type == "vond_builder") return "ui_builder";
    if (agent_type == "builder_v3") return "builder";
    if (agent_type == "builder_with_mcp_v3") return "builder_with_mcp";
    if (agent_type == "chat_v3") return "chat";
    if (agent_type == "custom_v3") return "custom";
    return agent_type;
}

base::TaskSet& cloud_task_runs() {
    static auto* set = new base::TaskSet("[CloudTaskService]");
    return *set;
}

void cancel_cloud_task_runs() { cloud_task_runs().cancel_all(); }

bool wait_cloud_task_runs_idle(std::chrono::milliseconds within) { return cloud_task_runs().wait_idle(within); }

CloudTaskServiceImpl::CloudTaskServiceImpl(std::shared_ptr<TaskRepository> tasks,
                                           std::shared_ptr<plan::SimplePlanService> plans,
                                           std::shared_ptr<history_v2::HistoryV2Service> history,
                                           std::shared_ptr<agent_run::AgentRunRepository> agent_runs)
    : TaskCycle("[CloudTaskService]", std::move(tasks), EndedTask::left_alone),
      plans_(std::move(plans)),
      history_(std::move(history)),
      agent_runs_(std::move(agent_runs)) {}

asio::awaitable<std::expected<TaskRecord, TaskExecError>> CloudTaskServiceImpl::execute_task(
    std::string task_id, chat::SharedChatContextEntity context) {
    co_return co_await execute_cycle(std::move(task_id), std::move(context));
}

asio::awaitable<void> CloudTaskServiceImpl::before_write_back(Task& task) {
    if (task.server_task_id) co_return;
    auto stored = co_await tasks_->get_by_task_id(task.task_id);
    if (stored && *stored) task.server_task_id = (*stored)->server_task_id;
}

asio::awaitable<void> CloudTaskServiceImpl::before_error_report(Task task) {
    if (!task.server_task_id) co_return;
    auto kept = co_await store_server_task_id(tasks_, task.task_id, *task.server_task_id);
    if (!kept) CORVO_LOG_WARN("[CloudTaskService] server task id not saved: {}", display_text(kept.error()));
}

asio::awaitable<StepResult> CloudTaskServiceImpl::run_execution_task(Task& task, chat::SharedChatContextEntity context,
                                                                     SharedTaskMessages store) {
    if (!plans_) co_return std::unexpected(TaskExecError::system("SimplePlanService is not available"));
    auto input = context->gen_task_context();
    if (!input) co_return std::unexpected(TaskExecError::system("task without task input"));

    auto root_run = co_await ensure_root_agent_run(agent_runs_.get(), task.task_id, context);
    if (!root_run) co_return root_run;

    CORVO_LOG_INFO("[CloudTaskService] init ioc container");
    auto model = context->get_model_info();
    const auto switches = cloud_run_switches(context->is_model_decoupling_enabled(), std::nullopt, std::nullopt,
                                             model ? *model : model::CustomModel{});
    CORVO_LOG_INFO("[CloudTaskService] handled enable list");
    agent_v3::V2RunTaskConfig config;
    config.task_id = task.task_id;
    config.agent_type = context->agent_type();
    config.max_turns = model && model->max_turn ? static_cast<std::uint32_t>(*model->max_turn) : 0;
    config.max_failed_turns = 5;
    config.enable_native_function_call = switches.native_function_call;
    config.enable_parallel_tool_calling = switches.parallel_tool_calling;
    config.is_enable_invalid_json_hint =
        model && model->function_extra_config && model->function_extra_config->enable_invalid_json_hint.value_or(false);
    config.enable_force_explanation =
        model && model->function_extra_config && model->function_extra_config->enable_force_explanation.value_or(false);

    // A resumed chat goes on with the server task its earlier run created.
    if (input->resume_request && input->resume_request->server_task_id.empty() && task.server_task_id)
        input->resume_request->server_task_id = *task.server_task_id;

    auto ex = co_await asio::this_coro::executor;
    plan::TaskEntity::Ids ids;
    ids.task_id = task.task_id;
    ids.chat_session_id = task.session_id;
    ids.user_message_id = input->user_message_id;
    ids.message_id = input->message_id;
    ids.agent_run_id = task.task_id;
    auto entity = std::make_shared<plan::TaskEntity>(std::move(ids), plans_, base::threads_of(ex));

    plan::PlanContext plan_context = plan::new_plan_context(task.task_id, context);
    plan_context.chat_session_id = task.session_id;
    plan_context.current_model_info = model;

    auto [sender, receiver] = plan::TurnOutputQueue::make(ex);
    auto end = std::make_shared<RunEnd>(ex);
    cloud_task_runs().spawn(
        run_plan_job(end, plan_job(plans_, history_, std::move(plan_context), context, std::move(sender), entity)));

    while (auto item = co_await receiver.recv()) {
        auto* out = std::get_if<plan::TurnMessage>(&*item);
        if (!out) continue;
        chat::MessageInfo message = std::move(*out).take();
        if (message.plan_item && message.plan_item->agent_id)
            message.plan_item->agent_id = std::string(base_agent_type_name(*message.plan_item->agent_id));
        co_await relay_task_message(*store, std::move(message));
    }
    auto result = co_await end->wait();
    if (auto server_task_id = entity->server_task_id(); !server_task_id.empty()) task.server_task_id = server_task_id;
    co_return co_await finish_run(std::move(result), task, *store);
}

}  // namespace corvo::task
