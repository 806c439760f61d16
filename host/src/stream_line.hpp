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

// Reads the lines of a connection's streams as read_stream_line does, remembering the text the last
// one showed: a line that repeats the last one up to the end of that text (the item's thought, once
// more, with more of it) has only what follows read again. A line read here is valid while its text
// is and until the next read.
class StreamLineReader {
public:
    StreamLineReader();
    ~StreamLineReader();
    StreamLineReader(const StreamLineReader&) = delete;
    StreamLineReader& operator=(const StreamLineReader&) = delete;

    std::optional<StreamLine> read(std::string_view text);

private:
    struct Last;
    std::optional<StreamLine> read_after(std::string_view text);
    std::optional<StreamLine> read_after_middle(std::string_view text, std::size_t kept);

    std::unique_ptr<Last> last_;
    std::string rest_;   // what is read of a line that repeats the last one
    std::string after_;  // what is read of it from the key that follows its shown string
};

}  // namespace corvo::host
