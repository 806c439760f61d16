// The server-driven plan service itself: its construction, the session's history ids, the model relay,
// the cloud agent task it creates and runs, the agent inbox stream, interrupts and history changes.
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/in_span.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <variant>

namespace corvo::plan {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using agent_v3::AgentType;
using task::TaskExecError;

// ---- the service ----

SimplePlanServiceImpl::SimplePlanServiceImpl(std::shared_ptr<agent::AgentService> agents,
                                             std::shared_ptr<history_v2::HistoryV2Service> history,
                                             SimplePlanServiceHooks hooks)
    : agents_(std::move(agents)),
      history_(std::move(history)),
      hooks_(std::move(hooks)),
      dsl_agent_logs_(std::make_shared<DslAgentLogSlots>()) {}

asio::awaitable<std::vector<std::string>> SimplePlanService::session_history_ids(chat::AgentContext, std::string) {
    co_return std::vector<std::string>();
}

asio::awaitable<std::vector<std::string>> SimplePlanServiceImpl::session_history_ids(chat::AgentContext context,
                                                                                     std::string session_id) {
    if (!hooks_.history_ids) co_return std::vector<std::string>();
    auto ids = co_await hooks_.history_ids(std::move(context), std::move(session_id));
    co_return ids;
}

http::HTTPClient SimplePlanServiceImpl::agent_client(const chat::AgentContext& context) const {
    if (hooks_.client) return hooks_.client(context);
    return adapter::new_gateway_client(context);
}

namespace {

// One active run of a resumed server task: it goes on from the last server history of its newest
// assistant answer, when it has one.
asio::awaitable<LoopResult> resume_one_run(SimplePlanService& service, history_v2::HistoryV2Service* history,
                                           PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                           TurnMessageSender sender, SharedTaskEntity task,
                                           std::string server_task_id, std::string run_id) {
    std::optional<std::string> last_history_id;
    bool found = false;
    if (history) {
        std::vector<std::string> message_ids;
        if (auto input = chat_context->gen_task_context()) message_ids = input->history_message_ids;
        // The turn's records are kept under its answer (the user's input) and under its user
        // message (the server's history items).
        message_ids.push_back(task->message_id());
        if (!task->user_message_id().empty() && task->user_message_id() != task->message_id())
            message_ids.push_back(task->user_message_id());
        history_v2::HistoryReadScope scope(history_v2::AgentRunScope{run_id});
        auto entries = co_await history->get_history_messages_by_message_ids(plan_context.agent(), chat_context,
                                                                             std::move(message_ids), std::nullopt,
                                                                             std::move(scope));
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto it = entries->rbegin(); it != entries->rend() && !found; ++it) {
            const auto& raw = it->messages.raw_messages;
            if (std::none_of(raw.begin(), raw.end(), [](const auto& m) { return m.role == "assistant"; })) continue;
            found = true;
            std::vector<std::string> client_ids{it->history_v2_id};
            auto server_ids = co_await history->client_mapping_to_server_history_ids(std::move(client_ids));
            if (!server_ids) co_return std::unexpected(std::move(server_ids.error()));
            if (!server_ids->empty()) last_history_id = server_ids->back();
        }
    }
    std::optional<PendingResume> resume;
    if (found) resume = PendingResume{std::move(server_task_id), std::move(run_id), std::move(last_history_id)};
    auto done = co_await inner_do_create_cloud_agent_task(std::move(chat_context), service, plan_context,
                                                          std::move(sender), std::move(task), std::move(resume));
    co_return done;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> SimplePlanService::ensure_model_relay(chat::AgentContext) {
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> SimplePlanServiceImpl::ensure_model_relay(
    chat::AgentContext context) {
    if (!hooks_.ensure_model_relay) co_return std::expected<void, std::string>{};
    auto ready = co_await hooks_.ensure_model_relay(std::move(context));
    co_return ready;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::do_create_cloud_agent_task(PlanContext plan_context,
                                                                              chat::SharedChatContextEntity chat_context,
                                                                              TurnMessageSender sender,
                                                                              SharedTaskEntity task) {
    auto done = co_await in_span("do_create_cloud_agent_task",
                                 create_cloud_agent_task(std::move(plan_context), std::move(chat_context),
                                                         std::move(sender), std::move(task)));
    co_return done;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::create_cloud_agent_task(PlanContext plan_context,
                                                                           chat::SharedChatContextEntity chat_context,
                                                                           TurnMessageSender sender,
                                                                           SharedTaskEntity task) {
    CORVO_LOG_INFO("[SimplePlanServiceV2] execute plan: plan");
    CORVO_LOG_INFO("[SimplePlanServiceV2] do create cloud agent task");
    if (chat_context->agent_type() == AgentType::dsl_agent) {
        CORVO_LOG_INFO("[spawn_inbox_message_listener] Preparing to spawn listener");
        spawn_inbox_message_listener(plan_context.chat_session_id, chat_context, task);
    }
    // An enterprise or personal model reaches the agent server through the relay.
    if (auto own_model = chat_context->get_model_info(); own_model && own_model->config_source.value >= 2) {
        auto ready = co_await ensure_model_relay(plan_context.agent());
        if (!ready) co_return std::unexpected(TaskExecError::infra(std::move(ready.error())));
    }
    // Decisions on the task's tool calls and new queries reach their waits through the task's
    // control in the registry, for as long as the task runs here.
    auto control = framework::core::FrameworkTask::create(task->task_id(), chat_context->child_cancellation_token());
    auto registration = framework::core::task_registry()->register_task_control(control, task->task_id());
    task->set_control(control);
    struct Unset {
        SharedTaskEntity task;
        ~Unset() { task->set_control(std::nullopt); }
    } unset{task};
    auto server_task_id = resume_server_task_id(*chat_context);
    if (!server_task_id) {
        auto done = co_await inner_do_create_cloud_agent_task(chat_context, *this, plan_context, sender, task);
        co_return done;
    }
    GetResumeAgentTaskStatusRequest request;
    request.user_id = plan_context.agent().user_info.user_id;
    request.task_id = *server_task_id;
    const bool dsl = chat_context->agent_type() == AgentType::dsl_agent;
    auto status = co_await get_resume_agent_task_status(agent_client(plan_context.agent()), std::move(request), dsl);
    if (!status) co_return std::unexpected(std::move(status.error()));
    CORVO_LOG_INFO("[SimplePlanServiceV2] resume strategy: {}", status->resume_strategy);
    if (status->resume_strategy != "resume" || !status->active_run_ids) {
        auto done = co_await inner_do_create_cloud_agent_task(chat_context, *this, plan_context, sender, task);
        co_return done;
    }
    std::function<asio::awaitable<LoopResult>(std::string)> resume_run =
        [this, plan_context, chat_context, sender, task, id = *server_task_id](std::string run_id) {
        return resume_one_run(*this, history_.get(), plan_context, chat_context, sender, task, id, std::move(run_id));
    };
    auto done = co_await join_resumed_runs(std::move(*status->active_run_ids), resume_run);
    co_return done;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::start_loop(PlanContext plan_context,
                                                              chat::SharedChatContextEntity chat_context,
                                                              TurnMessageSender sender, SharedTaskEntity task) {
    auto done = co_await inner_start_loop(*this, history_.get(), std::move(plan_context), std::move(chat_context),
                                          std::move(sender), std::move(task));
    co_return done;
}

asio::awaitable<std::expected<AgentInboxPollingResult, TaskExecError>> SimplePlanServiceImpl::handle_agent_inbox_stream(
    PlanContext plan_context, chat::SharedChatContextEntity chat_context, TurnMessageSender sender,
    SharedTaskEntity task, adapter::LLMEventStream stream, std::string agent_run_id) {
    AgentInboxPollingResult result;
    StreamLoopInfo loop_info;
    loop_info.tool_state->mcp_index = mcp_tool_index(task->mcp_extensions());
    auto first =
        co_await handle_plan_response(plan_context, chat_context, loop_info, sender, std::move(stream), task);
    if (!first) {
        CORVO_LOG_ERROR("[handle_agent_inbox_stream] Handle stream failed for agent_run_id={}: {}", agent_run_id,
                        task::debug_text(first.error()));
        task->mark_failed();
        task->mark_completed();
        co_return std::unexpected(std::move(first.error()));
    }
    if (first->need_continue) {
        result.agent_awakened = true;
        CORVO_LOG_INFO(
            "[handle_agent_inbox_stream] Need continue (has toolcall), will continue loop agent_run_id={}",
            agent_run_id);
        for (;;) {
            auto step =
                co_await call_server_generate_plan_item(*this, plan_context, chat_context, loop_info, sender, task);
            if (!step) {
                CORVO_LOG_WARN("[handle_agent_inbox_stream] inner loop failed for agent_run_id={}: {}", agent_run_id,
                               task::debug_text(step.error()));
                co_return std::unexpected(std::move(step.error()));
            }
            CORVO_LOG_INFO("[handle_agent_inbox_stream] inner loop result: task_completion={}, need_continue={}, "
                           "need_force_stop={}",
                           step->task_completion, step->need_continue, step->need_force_stop);
            if (step->need_continue && !step->need_force_stop) continue;
            if (step->task_completion || step->need_force_stop) {
                auto sent = co_await send_task_completion(sender);
                if (!sent) co_return std::unexpected(std::move(sent.error()));
                task->mark_completed();
            }
            break;
        }
    }
    if (first->task_completion) {
        result.agent_still_idle = false;
        task->mark_completed();
        CORVO_LOG_INFO("[handle_agent_inbox_stream] Task completed, agent_run_id={}", agent_run_id);
    } else if (!result.agent_awakened) {
        result.agent_still_idle = true;
        CORVO_LOG_INFO("[handle_agent_inbox_stream] Agent still idle, agent_run_id={}", agent_run_id);
    }
    co_return result;
}

asio::awaitable<void> SimplePlanServiceImpl::interrupt_task(chat::SharedChatContextEntity chat_context,
                                                            SharedTaskEntity task) {
    http::HTTPClient client = agent_client(chat_context->agent_context());
    co_await adapter::interrupt(std::move(client), task->task_id(), chat_context->agent_type() == AgentType::dsl_agent);
}

asio::awaitable<void> SimplePlanServiceImpl::notify_turn_history_change(chat::SharedChatContextEntity chat_context,
                                                                        SharedTaskEntity task) {
    std::string user_message_id = task->user_message_id();
    if (user_message_id.empty() || !history_) co_return;
    std::vector<std::string> received{std::move(user_message_id)};
    (void)co_await history_->notify_server_history_change(chat_context->agent_context(), std::move(received),
                                                          std::nullopt);
}

}  // namespace corvo::plan
