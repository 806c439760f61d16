#pragma once
// The kind of a chat session, stored by code and written by name.

#include <boost/describe/enum.hpp>

#include <cstdint>

namespace corvo::chat {

enum class ChatSessionType : std::uint8_t { side_chat, inline_chat, background_chat, proactive_chat };
BOOST_DESCRIBE_ENUM(ChatSessionType, side_chat, inline_chat, background_chat, proactive_chat)

}  // namespace corvo::chat
