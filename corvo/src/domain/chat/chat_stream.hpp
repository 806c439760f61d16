#pragma once
// The turn's stream to the IDE: a bounded channel of chat events and error replies. The chat
// context entity holds the sending end; the chat call reads the receiving end and writes one
// streamed reply per item, in order.

#include "domain/chat/chat_event_records.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

namespace corvo::chat {

using ChatStreamQueue = ChatEventQueue;
using ChatStreamSender = ChatEventSender;
using ChatStreamReceiver = ChatEventReceiver;

inline constexpr std::size_t chat_stream_capacity = chat_event_channel_capacity;

}  // namespace corvo::chat
