#pragma once
// MessagePack requests of the WebSocket transport: a Request as a map keyed by member name or
// position, or as an array in member order, with the records inside it read by the same rules
// (and the same keys, defaults and required members as their JSON form). `data` and the parameter
// objects become JSON values.

#include "infrastructure/protocol/request_records.hpp"

#include <string>
#include <variant>

namespace corvo::util {

struct MsgpackIncomplete {};
struct MsgpackInvalid {
    std::string message;
};

using MsgpackDecode = std::variant<protocol::Request, MsgpackIncomplete, MsgpackInvalid>;

// At most this many arrays and maps may be open at once, the envelope counted.
inline constexpr std::size_t msgpack_max_depth = 1023;

// Decodes one request from the front of `buffer`; on success the consumed bytes are removed and
// any bytes after them stay. When the data ends early nothing is consumed and 1024 more bytes are
// reserved. Invalid data leaves the buffer as it was; the message says what was wrong
// ("missing field `service`", "invalid type: map, expected a string", "depth limit exceeded", ...).
MsgpackDecode decode_msgpack_request(std::string& buffer);

// The JSON value of the first MessagePack value of `bytes` (for tests and diagnostics).
std::variant<boost::json::value, MsgpackIncomplete, MsgpackInvalid> msgpack_to_json(std::string_view bytes,
                                                                                   std::size_t& consumed);

}  // namespace corvo::util
