/*
 * Gives each chat stream event its wire name and encodes it as an object with `event` and
 * `payload`, both picked by the variant's active alternative.
 */
#include "domain/chat/chat_event_records.hpp"

#include <array>

namespace corvo::chat {

namespace {

// Names are looked up by variant index, so their order must follow the alternatives of
// `ServerSendChatEvent`. Reordering one side alone would send payloads under wrong names.
constexpr std::array<std::string_view, std::variant_size_v<ServerSendChatEvent>> event_names = {
    "metadata",   "text_message", "plan_item",     "queuing",  "fee_usage",    "token_usage",
    "timing_events", "user_message", "session_title_message", "agent_call", "notification", "done"};

}  // namespace

std::string_view chat_event_name(const ServerSendChatEvent& event) { return event_names[event.index()]; }

}  // namespace corvo::chat

namespace corvo::json {

bj::value Codec<chat::ServerSendChatEvent>::encode(const chat::ServerSendChatEvent& event) {
    bj::object o;
    o.reserve(2);
    o.emplace("event", chat::chat_event_name(event));
    o.emplace("payload", std::visit([](const auto& payload) { return json::encode(payload); }, event));
    return o;
}

}  // namespace corvo::json
