#pragma once
// The turn's stream to the IDE: a bounded channel of chat events and error replies. The chat
// context entity holds the sending end; the chat call reads the receiving end and writes one
// streamed reply per item, in order.

#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/queue.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace corvo::chat {

// One chat event as the IDE receives it: {"event": <name>, "payload": <payload>}. A payload its
// sender wrote as compact JSON text already is held as that text (and `payload` is null), so that
// it is written into the reply as it stands.
struct ChatStreamEvent {
    ChatStreamEvent() = default;
    ChatStreamEvent(std::string name, boost::json::value value) : event(std::move(name)), payload(std::move(value)) {}
    static ChatStreamEvent of_text(std::string name, std::string text) {
        ChatStreamEvent e;
        e.event = std::move(name);
        e.payload_text = std::move(text);
        return e;
    }

    std::string event;
    boost::json::value payload;
    std::string payload_text;

    bool has_text() const { return !payload_text.empty(); }
};

// An event, or an error shown to the user in place of the turn's "done".
using ChatStreamItem = std::variant<ChatStreamEvent, protocol::ErrorResponse>;

using ChatStreamQueue = base::AsyncQueue<ChatStreamItem>;
using ChatStreamSender = ChatStreamQueue::Sender;
using ChatStreamReceiver = ChatStreamQueue::Receiver;

inline constexpr std::size_t chat_stream_capacity = 100;

}  // namespace corvo::chat
