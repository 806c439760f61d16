#pragma once
// The kind of a chat session, stored by code and written by name.

#include "corvo/base/json_codec.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>

namespace corvo::chat {

enum class ChatSessionType : std::uint8_t { side_chat, inline_chat, background_chat, proactive_chat };
BOOST_DESCRIBE_ENUM(ChatSessionType, side_chat, inline_chat, background_chat, proactive_chat)

// The optional session type of a request: null gives none; a name, or an object whose one key is
// a name with a null value, gives that type; anything else fails.
json::Result<std::optional<ChatSessionType>> parse_optional_session_type(const boost::json::value& value);

}  // namespace corvo::chat
