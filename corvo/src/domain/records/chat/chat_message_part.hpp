#pragma once
// One part of a user's chat message: a text or an uploaded image, written as an object tagged by
// "type": {"type":"text","text_content":...} or {"type":"image","image_id":...}.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <string>
#include <variant>
#include <vector>

namespace corvo::chat {

// The text is shared by the copies a turn makes of the message.
struct TextPart {
    base::SharedValue<std::string> text_content;
};
struct ImagePart {
    std::string image_id;
};
using StandardChatMessagePart = std::variant<TextPart, ImagePart>;

// A multimodal message as the IDE receives it: one tagged object per part, in order.
boost::json::value message_parts_to_json(const std::vector<StandardChatMessagePart>& parts);

}  // namespace corvo::chat

namespace corvo::json {

template <>
struct Codec<chat::StandardChatMessagePart> {
    static Result<chat::StandardChatMessagePart> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const chat::StandardChatMessagePart& part);
};

}  // namespace corvo::json
