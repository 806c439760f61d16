#pragma once

#include "message_outline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::host {

// The part of a stream's reply that the chat shows when the reply is plain streamed text: a
// "text_message" or a "plan_item" with no tool call to show and no decision to ask.
struct StreamReply {
    enum class Event { text_message, plan_item };
    Event event = Event::text_message;
    bool hidden = false;              // the item's "hide" is true
    std::string item_id;  // the item's "id" when it is a string, else ""
    // The text's "content" or the item's "thought", when a string: a view of the line's text, or of
    // `unescaped` where the string held escapes.
    std::optional<std::string_view> text;
    std::unique_ptr<const std::string> unescaped;
};

// A line of a stream ("rpc.stream.S") whose reply ("params"."data"."params") is a StreamReply;
// valid while the text it was read from is.
struct StreamLine {
    MessageOutline outline;
    std::string stream_id;  // S
    bool last = false;      // "meta" of the message or of its "params" holds "done"
    StreamReply reply;
};

// The stream line a text holds, read the way `parse_message` reads it, without building the value.
// None whenever more than a StreamReply would be needed: another message or shape, a reply with a
// failure code or another event, an item with a tool call or a confirmation, a repeated member on
// the way, or a text that is not plain JSON.
std::optional<StreamLine> read_stream_line(std::string_view text);

}  // namespace corvo::host
