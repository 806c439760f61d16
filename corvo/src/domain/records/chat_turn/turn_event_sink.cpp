#include "domain/records/chat_turn/turn_event_sink.hpp"

namespace corvo::chat {

boost::asio::awaitable<void> TurnEventSink::send_plan_item_from(ChatPlanItemEventPayload payload, ContentSource update) {
    TypedMessageContent made = update();
    co_await send_plan_item(std::move(payload), std::move(made));
}

}  // namespace corvo::chat
