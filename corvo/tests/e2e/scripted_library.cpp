// A test build of the library: the real library whose general chat strategy follows a script
// named by the user's text. "stream" sends two pieces of text and a plan item, then finishes the
// turn; "wait" runs until the turn is stopped, and streams when the same user message runs again
// (a resumed turn); "queue" waits in the model service's queue until the turn is stopped; "task"
// streams a first text, then runs as the registered task "task-<response message id>" until a
// message appended to it starts the next turn in the same stream, which streams and finishes;
// any other text fails the turn.

#include "bootstrap/domain_module.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "framework/core/task_control.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

#include <mutex>
#include <set>

namespace {

using namespace corvo;
namespace asio = boost::asio;

std::string user_text(const chat::ChatContextEntity& entity) {
    std::string text;
    for (const auto& part : entity.original_request()) text += part.text;
    return text;
}

// True the first time a user message runs.
bool first_run(const std::string& user_message_id) {
    static std::mutex m;
    static std::set<std::string> seen;
    std::lock_guard lock(m);
    return seen.insert(user_message_id).second;
}

// Runs until the turn's stop signal ends it; the time limit only bounds a forgotten test.
asio::awaitable<std::expected<void, chat::GeneralChatError>> wait_for_stop() {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::minutes(2));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::unexpected(chat::GeneralChatError::plain("script was never stopped"));
}

asio::awaitable<void> finish_with_text(chat::SharedChatContextEntity entity, std::string text) {
    const chat::GeneralChatStreamingData chunk{std::nullopt, text};
    co_await entity->send_text_message(chunk);
    const chat::TurnOutcome done = boost::json::value(text);
    co_await entity->finish(done);
}

// A task that takes the next user message appended to it as the next turn of the stream.
asio::awaitable<std::expected<void, chat::GeneralChatError>> run_task(chat::SharedChatContextEntity entity) {
    using namespace asio::experimental::awaitable_operators;
    namespace core = framework::core;
    auto task = core::FrameworkTask::create("task-" + entity->response_message_id(),
                                            entity->child_cancellation_token());
    auto events = task.subscribe();
    auto registered = core::task_registry()->register_task_control(task, "scripted");
    const chat::GeneralChatStreamingData first{std::nullopt, "working"};
    co_await entity->send_text_message(first);
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::minutes(2));
    for (;;) {
        auto next = events.recv();
        auto expiry = limit.async_wait(asio::use_awaitable);
        auto got = co_await (std::move(next) || std::move(expiry));
        if (got.index() == 1) co_return std::unexpected(chat::GeneralChatError::plain("no message was appended"));
        auto& event = std::get<0>(got);
        if (!event) co_return std::unexpected(chat::GeneralChatError::plain("task channel closed"));
        const auto* query = std::get_if<core::task_message::NewQuery>(&event->payload);
        if (!query) continue;
        chat::NewTurnInStreamArgs args;
        args.user_message_id = query->value.user_message_id;
        args.response_message_id = query->value.message_id;
        for (const auto& part : query->value.message_contents)
            if (const auto* text = std::get_if<framework::content_part::Text>(&part)) args.content += text->value;
        auto turn = co_await entity->new_turn_in_stream(std::move(args));
        if (!turn) co_return std::unexpected(chat::GeneralChatError::plain("next turn failed"));
        co_await finish_with_text(*turn, "appended");
        co_return std::expected<void, chat::GeneralChatError>{};
    }
}

asio::awaitable<std::expected<void, chat::GeneralChatError>> run_script(chat::SharedChatContextEntity entity) {
    const std::string script = user_text(*entity);
    CORVO_LOG_INFO("[ScriptedChat] script: {}", script);
    if (script == "wait" && first_run(entity->reply_to_message_id())) {
        auto stopped = co_await wait_for_stop();
        co_return stopped;
    }
    if (script == "queue") {
        chat::RequestWaitInQueueEvent queued;
        queued.queue_id = "q-" + entity->reply_to_message_id();
        queued.message = "waiting in queue";
        queued.position = 3;
        co_await entity->queuing(queued);
        auto stopped = co_await wait_for_stop();
        co_return stopped;
    }
    if (script == "task") {
        auto ran = co_await run_task(entity);
        co_return ran;
    }
    if (script == "stream" || script == "wait") {
        const chat::GeneralChatStreamingData first{std::nullopt, "Hel"};
        co_await entity->send_text_message(first);
        const chat::GeneralChatStreamingData second{std::string("thinking"), "lo"};
        co_await entity->send_text_message(second);
        chat::ChatPlanItemEventPayload plan;
        plan.id = "plan-1";
        plan.task_id = "task-1";
        plan.thought = "read the file";
        plan.tool_call_info = chat::MessageToolcall{"call-1", "Read", boost::json::object{{"path", "a.txt"}},
                                                    nullptr, std::nullopt, false, false};
        chat::TypedMessageContent update = chat::ChatContent{"Hello", std::nullopt};
        co_await entity->send_plan_item(std::move(plan), std::move(update));
        const chat::TurnOutcome done = boost::json::value("Hello");
        co_await entity->finish(done);
        co_return std::expected<void, chat::GeneralChatError>{};
    }
    co_return std::unexpected(chat::GeneralChatError::plain("script failed: " + script));
}

class ScriptedGeneralChat final : public chat::GeneralChatService {
public:
    asio::awaitable<std::expected<void, chat::GeneralChatError>> chat(chat::SharedChatContextEntity context) override {
        return run_script(std::move(context));
    }
    asio::awaitable<std::expected<void, chat::GeneralChatError>> cloud_chat(
        chat::SharedChatContextEntity context) override {
        return run_script(std::move(context));
    }
};

const bool installed = [] {
    bootstrap::install_component_overrides([](bootstrap::ComponentContainer& c) {
        c.rebind<chat::GeneralChatService, ScriptedGeneralChat>();
    });
    return true;
}();

}  // namespace
