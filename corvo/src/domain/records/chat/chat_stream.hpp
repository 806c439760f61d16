#pragma once
// The turn's stream to the IDE: a bounded channel of chat events and error replies. The chat
// context entity holds the sending end; the chat call reads the receiving end and writes one
// streamed reply per item, in order.

#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/queue.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <variant>

namespace corvo::chat {

// One chat event as the IDE receives it: {"event": <name>, "payload": <payload>}.
struct ChatStreamEvent {
    std::string event;
    boost::json::value payload;
};

// An event, or an error shown to the user in place of the turn's "done".
using ChatStreamItem = std::variant<ChatStreamEvent, protocol::ErrorResponse>;

using ChatStreamQueue = base::AsyncQueue<ChatStreamItem>;
using ChatStreamSender = ChatStreamQueue::Sender;
using ChatStreamReceiver = ChatStreamQueue::Receiver;

inline constexpr std::size_t chat_stream_capacity = 100;

}  // namespace corvo::chat
