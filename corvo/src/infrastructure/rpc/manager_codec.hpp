#pragma once
// The wire codec of calls to the IDE's manager service: a request is one QzHeader frame (a
// length-prefixed frame whose header carries key-value entries) around a framed strict-binary
// message; a reply comes as a QzHeader frame, a framed message or an unframed message, in the
// binary or the compact protocol. A QzHeader reply may carry a business status that fails the call.

#include "infrastructure/rpc/manager_messages.hpp"
#include "infrastructure/rpc/thrift_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace corvo::rpc {

// The largest framed message or QzHeader frame a reply may have: 16 MiB.
inline constexpr std::int32_t max_frame_size = 16 * 1024 * 1024;

inline constexpr std::string_view manager_service_name = "kesto.manager.sdk";

enum class FrameKind { qzheader, framed, unframed };

// Integer keys of QzHeader entries.
namespace qz_key {
inline constexpr std::uint16_t from_service = 3;
inline constexpr std::uint16_t to_service = 6;
inline constexpr std::uint16_t to_method = 9;
inline constexpr std::uint16_t dest_address = 11;
inline constexpr std::uint16_t rpc_timeout = 12;
inline constexpr std::uint16_t transport_type = 16;
inline constexpr std::uint16_t conn_timeout = 17;
inline constexpr std::uint16_t reply_keep = 22;
}  // namespace qz_key

// One call: what the request carries, and what the reply's frame told.
struct CallContext {
    std::string caller;   // the caller's service name
    std::string callee;   // the callee's service name
    std::string address;  // host and port joined by a colon
    std::int32_t sequence_id = 0;
    std::string method;
    MessageType message_type = MessageType::call;
    std::optional<std::uint64_t> call_timeout_ms;     // header entry 12, when configured
    std::optional<std::uint64_t> connect_timeout_ms;  // header entry 17, when configured

    std::optional<Protocol> reply_protocol;
    std::optional<FrameKind> reply_frame;
    std::map<std::uint16_t, std::string> reply_int_entries;
    std::map<std::string, std::string> reply_string_entries;
    std::optional<ThriftError> business_error;

    // The call's description in error texts.
    std::string description() const;
};

// The request frame of a call whose argument struct `write_args` writes.
ThriftResult<std::string> encode_call(const CallContext& cx, const std::function<void(ThriftWriter&)>& write_args);

template <class Request>
ThriftResult<std::string> encode_request(const CallContext& cx, const Request& request) {
    return encode_call(cx, std::function<void(ThriftWriter&)>([&](ThriftWriter& w) { write_args(w, request); }));
}

// A decoded reply message: its identifier, and either the method's reply or the exception the
// server sent.
struct DecodedReply {
    MessageHeader header;
    std::optional<ServiceReply> reply;
    std::optional<ThriftError> remote_exception;
};

// The outcome of decoding one reply from the front of a byte stream.
struct ReplyStep {
    std::size_t consumed = 0;
    ThriftResult<DecodedReply> result;
};

// Decodes the reply at the front of `bytes`; `at_end` says that the stream has ended and no more
// bytes will come. Nothing means that more bytes are needed (never when `at_end`). The reply's
// protocol, frame kind, QzHeader entries and business status are recorded on `cx`.
std::optional<ReplyStep> decode_reply(std::span<const std::uint8_t> bytes, bool at_end, CallContext& cx);

// Decodes one message held whole in memory (the payload of a frame).
ThriftResult<DecodedReply> decode_message(std::span<const std::uint8_t> bytes, CallContext& cx);

// The call's outcome from its decoded reply: a recorded business status wins; then a decoding
// error; then a sequence id other than the call's; then the server's exception; then the reply.
ThriftResult<ServiceReply> finish_reply(const CallContext& cx, ThriftResult<DecodedReply> decoded);

}  // namespace corvo::rpc
