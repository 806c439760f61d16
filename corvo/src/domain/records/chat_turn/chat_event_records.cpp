#include "domain/records/chat_turn/chat_event_records.hpp"

#include <array>

namespace corvo::chat {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<ServerSendChatEvent>> event_names = {
    "metadata",   "text_message", "plan_item",     "queuing",  "fee_usage",    "token_usage",
    "timing_events", "user_message", "session_title_message", "agent_call", "notification", "done"};

}  // namespace

std::string_view chat_event_name(const ServerSendChatEvent& event) { return event_names[event.index()]; }

ChatStreamEvent to_stream_event(const ServerSendChatEvent& event) {
    return {std::string(chat_event_name(event)),
            std::visit([](const auto& payload) { return json::encode(payload); }, event)};
}

boost::json::value stream_event_json(ChatStreamEvent event) {
    boost::json::object o;
    o.reserve(2);
    o.emplace("event", std::move(event.event));
    if (event.has_text()) {
        auto payload = json::parse_first_value(event.payload_text);
        o.emplace("payload", payload ? std::move(*payload) : boost::json::value(nullptr));
    } else {
        o.emplace("payload", std::move(event.payload));
    }
    return o;
}

std::string stream_event_front(std::string_view name) {
    std::string out = R"({"event":)";
    json::append_quoted(out, name);
    out += R"(,"payload":)";
    return out;
}

}  // namespace corvo::chat

namespace corvo::json {

bj::value Codec<chat::ServerSendChatEvent>::encode(const chat::ServerSendChatEvent& event) {
    return chat::stream_event_json(chat::to_stream_event(event));
}

}  // namespace corvo::json
