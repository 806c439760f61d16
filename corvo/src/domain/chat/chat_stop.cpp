/*
 * Signals a running chat to stop, then polls the message store for a result that may still land.
 * Each poll decodes the session's latest assistant message and decides between an entry to return,
 * giving up, and another try after a pause that grows with the attempt number. The sleep is passed
 * in, so the loop itself holds no timer. Both service references are used across suspensions and
 * must outlive the coroutine.
 */
#include "domain/chat/chat_stop.hpp"

#include "corvo/base/json_codec.hpp"
#include "domain/chat/assistant_task_content.hpp"
#include "corvo/base/log.hpp"
#include "framework/tool/toolcall_result.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace corvo::chat {

namespace {

enum class Watch { done, again };

// One look at the latest assistant message: the entry to return, stop looking, or look again.
boost::asio::awaitable<std::pair<Watch, std::optional<MessageInfo>>> look_once(
    chat_message::ChatMessageService& messages, std::string session_id, int attempt) {
    // Shared by the failure and the nothing-to-find exits: done without an entry ends the whole
    // watch, so a store or decoding error is not retried.
    const std::pair<Watch, std::optional<MessageInfo>> nothing{Watch::done, std::nullopt};
    auto latest = co_await messages.get_latest_assistant_message_by_session_id(session_id);
    if (!latest) {
        CORVO_LOG_ERROR("[ChatService] stop_chat get_latest_assistant_message_by_session_id error: {}",
                        latest.error().display());
        co_return nothing;
    }
    // The outer layer is the store's error, handled above; the inner one is empty when the session
    // has no assistant message.
    if (!*latest) co_return nothing;
    const auto* task = std::get_if<chat_message::TaskContent>(&(*latest)->content);
    if (!task) co_return nothing;
    auto content = json::from_value<ChatAssistantTaskContent>(task->content);
    if (!content) {
        CORVO_LOG_ERROR("[ChatService] stop_chat parse task content error: {}", content.error().message);
        co_return nothing;
    }
    if (content->messages.empty() || !content->messages.back().plan_item) co_return nothing;
    const auto& last = content->messages.back();
    const auto& toolcall = last.plan_item->tool_call_info;
    if (toolcall.name == "finish") {
        auto result = json::from_value<framework::tool::JsonToolcallResult>(toolcall.result);
        if (!result) {
            CORVO_LOG_ERROR("[ChatService] stop_chat parse toolcall result error: deserialize params error: {}",
                            result.error().message);
            co_return nothing;
        }
        const auto* data = result->data.if_object();
        // Result data that is not a JSON object counts as having no products, which leads to
        // another look rather than an error.
        const auto* products = data ? data->if_contains("products") : nullptr;
        if (result->status == framework::tool::ToolcallStatus::success && products && !products->is_null()) {
            CORVO_LOG_INFO("[ChatService] stop_chat finish result products is some, will return, try count: {}",
                           attempt);
            co_return std::pair{Watch::done, std::optional<MessageInfo>(last)};
        }
    }
    // Reached while the last entry is another tool call, or a finish without success or non-null
    // products; a later look may find it completed.
    co_return std::pair<Watch, std::optional<MessageInfo>>{Watch::again, std::nullopt};
}

}  // namespace

// Over 50 attempts the waits add up to 3*10 + 3*20 + 3*50 + 41*100 = 4340 ms, on top of the time
// the reads take.
std::chrono::milliseconds stop_watch_wait(int attempt) {
    using std::chrono::milliseconds;
    if (attempt < 3) return milliseconds(10);
    if (attempt < 6) return milliseconds(20);
    if (attempt < 9) return milliseconds(50);
    return milliseconds(100);
}

StopSleep timer_sleep() {
    // The lambda captures nothing, and the wait and the timer live in the coroutine frame, so the
    // awaitable does not depend on the function object.
    return [](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

boost::asio::awaitable<std::optional<MessageInfo>> stop_chat_run(ChatRunStateMap& map,
                                                                 chat_message::ChatMessageService& messages,
                                                                 std::optional<std::string> session_id,
                                                                 std::optional<std::string> user_message_id,
                                                                 StopSleep sleep) {
    // Comes before the session check, so the cancel request goes out even without a session id;
    // only the watch needs one.
    request_session_cancel(map, session_id, user_message_id);
    if (!session_id) co_return std::nullopt;
    for (int attempt = 0; attempt < stop_watch_attempts; ++attempt) {
        auto [watch, entry] = co_await look_once(messages, *session_id, attempt);
        if (watch == Watch::done) co_return entry;
        co_await sleep(stop_watch_wait(attempt));
    }
    co_return std::nullopt;
}

}  // namespace corvo::chat
