#pragma once
// MessagePack requests: a Request as a map keyed by member name or as an array in member order.

#include "infrastructure/protocol/request_records.hpp"

#include <string>
#include <variant>

namespace corvo::util {

struct MsgpackIncomplete {};
struct MsgpackInvalid {
    std::string message;
};

using MsgpackDecode = std::variant<protocol::Request, MsgpackIncomplete, MsgpackInvalid>;

// Decodes one request from the front of `buffer`; on success the consumed bytes are removed. When
// the data ends early nothing is consumed and 1024 more bytes are reserved.
MsgpackDecode decode_msgpack_request(std::string& buffer);

// The JSON value of the first MessagePack value of `bytes` (for tests and diagnostics).
std::variant<boost::json::value, MsgpackIncomplete, MsgpackInvalid> msgpack_to_json(std::string_view bytes,
                                                                                   std::size_t& consumed);

}  // namespace corvo::util
