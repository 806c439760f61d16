/*
 * Supplies the default send_plan_item_from, which parses the text back into a payload and passes
 * it on to send_plan_item. Text that doesn't decode is logged and dropped, and `update` is then
 * never called.
 */
#include "domain/records/chat_turn/turn_event_sink.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

namespace corvo::chat {

boost::asio::awaitable<void> TurnEventSink::send_plan_item_from(std::string payload, ContentSource update) {
    auto read = json::from_text<ChatPlanItemEventPayload>(payload, json::default_max_depth);
    if (!read) {
        CORVO_LOG_ERROR("[ChatContextEntity] plan item event does not read: {}", read.error().message);
        co_return;
    }
    TypedMessageContent made = update();
    co_await send_plan_item(std::move(*read), std::move(made));
}

}  // namespace corvo::chat
