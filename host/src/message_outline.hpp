#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace corvo::host {

// What the host needs to know of a message the library wrote, without building the whole value:
// which call it answers, whether it opens or ends a stream, whether it is a call of its own.
// Members hold the message's values; a method or `done` that is a container is held as an empty
// one of its kind (nothing reads into them).
struct MessageOutline {
    bool is_object = false;
    std::optional<boost::json::value> id;
    std::optional<boost::json::value> method;
    bool has_result = false;
    bool has_error = false;
    std::optional<boost::json::value> stream_id;  // "result"."streamId", when the result is an object
    std::optional<boost::json::value> done;       // "meta"."done", when "meta" is an object

    bool operator==(const MessageOutline&) const = default;
};

// The outline of the message a text holds, read the way `parse_message` reads it (its first JSON
// value, the last of repeated keys). None when that needs the whole parse: the text is not plain
// JSON (a repair or a failure), or an id or stream id is an array or object.
std::optional<MessageOutline> outline_message(std::string_view text);

// The outline of a parsed message.
MessageOutline outline_of(const boost::json::value& message);

}  // namespace corvo::host
