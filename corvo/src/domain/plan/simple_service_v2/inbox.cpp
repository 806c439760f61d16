#include "domain/adapter/cloud_agent.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/turn_start_rules.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvo::plan {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using task::TaskExecError;

namespace {

asio::awaitable<void> stop_signal_of(base::CancellationToken token) { co_await token.cancelled(); }

// A stream whose first item was read already.
class ResumedStream final : public adapter::LLMEventSource {
public:
    ResumedStream(adapter::LLMStreamItem first, adapter::LLMEventStream rest)
        : first_(std::move(first)), rest_(std::move(rest)) {}
    asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        if (first_) {
            auto item = std::move(first_);
            first_.reset();
            co_return item;
        }
        auto item = co_await rest_->next();
        co_return item;
    }

private:
    std::optional<adapter::LLMStreamItem> first_;
    adapter::LLMEventStream rest_;
};

// The request of one inbox cycle: an inbox check, or the pending message of a flushed batch.
adapter::CommitToolcallResultRequest inbox_request(const std::string& conversation_id, const TaskEntity& task,
                                                   const chat::AgentContext& context, std::string action,
                                                   const std::string& agent_run_id,
                                                   std::optional<std::vector<chat::StandardChatMessagePart>> parts) {
    adapter::CommitToolcallResultRequest request;
    request.conversation_id = conversation_id;
    request.task_id = task.task_id();
    request.user_id = context.user_info.user_id;
    ExtraContext extra;
    if (parts) {
        PendingMessage pending;
        pending.session_id = task.user_message_id();
        pending.message = std::move(parts);
        extra.pending_message = std::move(pending);
    }
    BackgroundAgentRequest background;
    background.action = std::move(action);
    background.payload = std::map<std::string, std::string>{{"agent_run_id", agent_run_id}};
    extra.background_agent = std::move(background);
    request.extra_context = std::move(extra);
    return request;
}

// The new turn of a flushed batch: fresh ids, the batch's text.
chat::NewTurnInStreamArgs new_turn_of(const std::vector<chat::StandardChatMessagePart>& parts) {
    chat::NewTurnInStreamArgs args;
    args.user_message_id = util::new_object_id();
    args.response_message_id = util::new_object_id();
    for (const auto& part : parts)
        if (const auto* text = std::get_if<chat::TextPart>(&part)) args.content += text->text_content;
    return args;
}

// Starts a new turn for the batch; false (logged with `tag`) when the chat refused it.
asio::awaitable<bool> start_batch_turn(chat::SharedChatContextEntity chat_context, TaskEntity& task,
                                       std::vector<chat::StandardChatMessagePart> parts, const char* tag) {
    auto args = new_turn_of(parts);
    const std::string user_message_id = args.user_message_id;
    const std::string message_id = args.response_message_id;
    auto turned = co_await chat_context->new_turn_in_stream(std::move(args));
    if (!turned) {
        CORVO_LOG_ERROR("[{}] new_turn failed: {}", tag, turned.error().debug());
        co_return false;
    }
    task.set_turn_message_ids(user_message_id, message_id);
    co_return true;
}

asio::awaitable<JobResult> inbox_poller(PlanContext plan_context, std::chrono::milliseconds interval,
                                        chat::SharedChatContextEntity chat_context, std::string agent_run_id,
                                        SharedTaskEntity task, TurnMessageSender sender) {
    CORVO_LOG_INFO("[spawn_agent_inbox_polling] Starting polling loop for agent_run_id={}", agent_run_id);
    // The id leaves the set however the poller ends.
    struct Registered {
        TaskEntity& task;
        const std::string& id;
        ~Registered() { task.remove_polling_agent_run_id(id); }
    } registered{*task, agent_run_id};
    for (;;) {
        // Sleeps the interval; the task's end cuts it short.
        (void)co_await base::sleep_unless_cancelled(interval, task->ended_token());
        if (task->is_completed()) {
            CORVO_LOG_INFO("[spawn_agent_inbox_polling] Task completed, exiting polling loop for agent_run_id={}",
                           agent_run_id);
            break;
        }
        if (task->is_failed()) {
            CORVO_LOG_INFO("[spawn_agent_inbox_polling] Task failed, exiting polling loop for agent_run_id={}",
                           agent_run_id);
            break;
        }
        if (chat_context->child_cancellation_token().is_cancelled()) {
            CORVO_LOG_INFO("[spawn_agent_inbox_polling] Polling cancelled for agent_run_id={}", agent_run_id);
            break;
        }
        auto parts = task->inbox().flush_inbox_messages();
        std::string action = "check_inbox";
        if (parts) {
            CORVO_LOG_INFO("[spawn_agent_inbox_polling] flushed {} message parts for append_message, agent_run_id={}",
                           parts->size(), agent_run_id);
            if (!co_await start_batch_turn(chat_context, *task, *parts, "spawn_agent_inbox_polling")) continue;
            action = "append_message";
        }
        const chat::AgentContext& context = chat_context->agent_context();
        auto request = inbox_request(plan_context.chat_session_id, *task, context, std::move(action), agent_run_id,
                                     std::move(parts));
        auto service = task->plan_service();
        if (!service) break;
        const bool dsl = chat_context->agent_type() == agent_v3::AgentType::dsl_agent;
        auto stream = adapter::commit_toolcall_result(service->agent_client(context), std::move(request),
                                                      task->tunnel_id(), chat_context->child_cancellation_token(), dsl);
        auto first = co_await stream->next();
        if (first && !*first) {
            CORVO_LOG_WARN("[spawn_agent_inbox_polling] Poll request failed for agent_run_id={}: {}", agent_run_id,
                           http::display_text(first->error()));
            continue;
        }
        adapter::LLMEventStream answer;
        if (first)
            answer = std::make_unique<ResumedStream>(std::move(*first), std::move(stream));
        else
            answer = std::move(stream);
        auto handled = co_await service->handle_agent_inbox_stream(plan_context, chat_context, sender, task,
                                                                   std::move(answer), agent_run_id);
        if (!handled) {
            CORVO_LOG_INFO("[spawn_agent_inbox_polling] handle_result=Err({}), agent_run_id={}",
                           task::debug_text(handled.error()), agent_run_id);
            CORVO_LOG_ERROR("[spawn_agent_inbox_polling] Handle inbox stream failed for agent_run_id={}: {}",
                            agent_run_id, task::debug_text(handled.error()));
            task->mark_completed();
            co_return std::unexpected(std::move(handled.error()));
        }
        CORVO_LOG_INFO("[spawn_agent_inbox_polling] handle_result=Ok({}), agent_run_id={}", debug_form(*handled),
                       agent_run_id);
        if (handled->agent_awakened) {
            CORVO_LOG_INFO(
                "[spawn_agent_inbox_polling] Agent awakened, continue to next polling cycle agent_run_id={}",
                agent_run_id);
            continue;
        }
        if (handled->agent_still_idle) continue;
        CORVO_LOG_INFO(
            "[spawn_agent_inbox_polling] Agent no longer idle or task completed, exiting polling loop agent_run_id={}",
            agent_run_id);
        break;
    }
    CORVO_LOG_INFO("[spawn_agent_inbox_polling] Polling loop ended for agent_run_id={}", agent_run_id);
    co_return JobResult{};
}

asio::awaitable<JobResult> inbox_listener(std::string chat_session_id, chat::SharedChatContextEntity chat_context,
                                          SharedTaskEntity task) {
    CORVO_LOG_INFO("[spawn_inbox_message_listener] Starting inbox message listener");
    const base::CancellationToken token = chat_context->child_cancellation_token();
    auto& inbox = task->inbox();
    for (;;) {
        if (inbox.inbox_size() == 0) {
            // Woken by a message, the turn's stop or the task's end; nothing else.
            auto woken = co_await (inbox.wait_for_inbox() || stop_signal_of(token) || stop_signal_of(task->ended_token()));
            if (woken.index() == 1) {
                CORVO_LOG_INFO("[spawn_inbox_message_listener] Cancelled while waiting, exiting listener");
                co_return JobResult{};
            }
        }
        if (task->is_completed() || task->is_failed()) {
            CORVO_LOG_INFO("[spawn_inbox_message_listener] Task completed, exiting listener");
            co_return JobResult{};
        }
        if (token.is_cancelled()) {
            CORVO_LOG_INFO("[spawn_inbox_message_listener] Cancelled, exiting listener");
            co_return JobResult{};
        }
        auto parts = inbox.flush_inbox_messages();
        if (!parts) continue;
        CORVO_LOG_INFO("[spawn_inbox_message_listener] Flushed {} message parts", parts->size());
        const std::string agent_run_id = task->agent_run_id().value_or("");
        if (!co_await start_batch_turn(chat_context, *task, *parts, "spawn_inbox_message_listener")) continue;
        CORVO_LOG_INFO("[spawn_inbox_message_listener] new_turn executed, message on screen");
        const chat::AgentContext& context = chat_context->agent_context();
        auto request = inbox_request(chat_session_id, *task, context, "append_message", agent_run_id, std::move(parts));
        auto service = task->plan_service();
        if (!service) co_return JobResult{};
        const bool dsl = chat_context->agent_type() == agent_v3::AgentType::dsl_agent;
        auto stream = adapter::commit_toolcall_result(service->agent_client(context), std::move(request),
                                                      task->tunnel_id(), chat_context->child_cancellation_token(), dsl);
        // The commit is done once the server has answered; its events are not read.
        auto first = co_await stream->next();
        if (first && !*first)
            CORVO_LOG_WARN("[spawn_inbox_message_listener] commit_toolcall_result failed: {}",
                           http::display_text(first->error()));
        else
            CORVO_LOG_INFO("[spawn_inbox_message_listener] commit_toolcall_result succeeded");
    }
}

}  // namespace

std::chrono::milliseconds inbox_poll_interval(std::int32_t check_interval_ms) {
    return std::chrono::milliseconds(inbox_check_interval_ms(check_interval_ms));
}

void spawn_agent_inbox_polling(PlanContext plan_context, std::int32_t check_interval_ms,
                               chat::SharedChatContextEntity chat_context, std::string agent_run_id,
                               SharedTaskEntity task, TurnMessageSender sender) {
    if (!task->add_polling_agent_run_id(agent_run_id)) {
        CORVO_LOG_INFO("[spawn_agent_inbox_polling] Polling already exists for agent_run_id={}, skipping", agent_run_id);
        return;
    }
    const auto interval = inbox_poll_interval(check_interval_ms);
    auto& jobs = task->jobs();
    jobs.spawn(inbox_poller(std::move(plan_context), interval, std::move(chat_context), std::move(agent_run_id),
                            std::move(task), std::move(sender)));
}

void spawn_inbox_message_listener(std::string chat_session_id, chat::SharedChatContextEntity chat_context,
                                  SharedTaskEntity task) {
    CORVO_LOG_INFO("[spawn_inbox_message_listener] Preparing to spawn listener");
    if (!task->claim_listener()) return;
    auto& listeners = task->listeners();
    listeners.spawn(inbox_listener(std::move(chat_session_id), std::move(chat_context), std::move(task)));
}

}  // namespace corvo::plan
