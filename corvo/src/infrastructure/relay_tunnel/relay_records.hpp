#pragma once
// The relay tunnel's wire records: JSON-RPC 2.0 messages in both directions and the bodies of the
// HTTP fallback calls GetPending and SubmitMessage. Written compactly in declaration order with
// absent members left out; read from an object by name or from an array by position.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::relay {

// The relay's metadata of a request: text to text.
using Meta = std::map<std::string, std::string>;

// A JSON value held as the bytes it arrived as: numbers and escapes exactly as the relay wrote them.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

// A request (relay to client) or a notification (client to relay).
struct JsonRpcMessage {
    std::string jsonrpc = "2.0";
    std::optional<std::string> id;
    std::string method;
    boost::json::value params;
};
CORVO_JSON_RECORD(JsonRpcMessage, (), (jsonrpc, id, method, params))

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;
};
CORVO_JSON_RECORD(JsonRpcError, (), (code, message, data))

struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    std::string id;
    std::optional<boost::json::value> result;
    std::optional<JsonRpcError> error;
};
CORVO_JSON_RECORD(JsonRpcResponse, (), (jsonrpc, id, result, error))

struct RpcPingParams {
    std::int64_t timestamp = 0;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(RpcPingParams, (), (timestamp, meta))

struct RpcPingResult {
    std::int64_t timestamp = 0;
    std::int64_t server_timestamp = 0;
    std::string status = "pong";
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(RpcPingResult, (), (timestamp, server_timestamp, status, meta))

struct RpcCloseParams {
    std::string reason;
    std::uint64_t timestamp = 0;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(RpcCloseParams, (), (reason, timestamp, meta))

// The model request of an "sse.open", performed against the user's endpoint.
struct HttpRequest {
    std::string url;
    std::string method;
    Meta headers;
    std::optional<Meta> query;
    std::optional<JsonText> body;
};
CORVO_JSON_RECORD(HttpRequest, (), (url, method, headers, query, body))

struct SseOpenPayload {
    HttpRequest http;
};
CORVO_JSON_RECORD(SseOpenPayload, (), (http))

struct SseOpenParams {
    SseOpenPayload payload;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(SseOpenParams, (), (payload, meta))

struct SseCancelParams {
    std::string target_id;
    std::string reason;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(SseCancelParams, (), (target_id, reason, meta))

struct SseDeltaParams {
    std::string stream_id;
    std::uint64_t seq = 0;
    std::string event;
    boost::json::value payload;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(SseDeltaParams, (), (stream_id, seq, event, payload, meta))

struct SseEndParams {
    std::string stream_id;
    std::uint64_t last_seq = 0;
    std::optional<std::string> finish_reason;
    std::optional<boost::json::value> stats;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(SseEndParams, (), (stream_id, last_seq, finish_reason, stats, meta))

struct SseErrorData {
    std::optional<boost::json::value> error;
};
CORVO_JSON_RECORD(SseErrorData, (), (error))

struct SseErrorParams {
    std::string stream_id;
    std::int32_t code = 0;
    std::string message;
    SseErrorData data;
    std::optional<Meta> meta;
};
CORVO_JSON_RECORD(SseErrorParams, (), (stream_id, code, message, data, meta))

// One relay request handed out by GetPending.
struct PendingRequestDTO {
    std::string id;
    std::string method;
    std::optional<boost::json::value> params;
    std::string status;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> sent_at;
};
CORVO_JSON_RECORD(PendingRequestDTO, (), (id, method, params, status, created_at, sent_at))

struct GetPendingResponse {
    std::vector<PendingRequestDTO> requests;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(GetPendingResponse, (), (requests, error))

struct MessageResult {
    std::int32_t index = 0;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::int64_t> next_expected_seq;
    std::optional<std::vector<std::int64_t>> duplicate_seqs;
};
CORVO_JSON_RECORD(MessageResult, (), (index, status, error, next_expected_seq, duplicate_seqs))

struct SubmitMessageResponse {
    std::vector<MessageResult> results;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(SubmitMessageResponse, (), (results, error))

// What the client sends: an answer to a request or a notification.
using OutgoingMessage = std::variant<JsonRpcResponse, JsonRpcMessage>;

// The compact JSON text of an outgoing message, as a WebSocket frame or a SubmitMessage element.
std::string message_text(const OutgoingMessage& message);
// The same text, the notification's params moved into it instead of copied.
std::string message_text(JsonRpcMessage&& message);
// {"messages":[...]}: the elements' texts in order.
std::string submit_message_body(const std::vector<std::string>& message_texts);

// A relay message read from its text. A message that is no JSON-RPC message fails with the
// decoder's text; `params_text` is the params' own bytes within the text.
struct ReceivedMessage {
    JsonRpcMessage message;
    std::string_view params_text;
};
std::expected<ReceivedMessage, std::string> decode_message(std::string_view text);

// GetPending's answer; each request's params bytes (empty without params) beside it.
struct ReceivedPending {
    GetPendingResponse response;
    std::vector<std::string_view> params_texts;
};
std::expected<ReceivedPending, std::string> decode_get_pending(std::string_view text);

// SubmitMessage's answer.
std::expected<SubmitMessageResponse, std::string> decode_submit_message_response(std::string_view text);

// The params of the relay's requests; the error is the decoder's text. An "sse.open" body is taken
// from `params_text` (the params as received) byte for byte.
std::expected<SseOpenParams, std::string> decode_sse_open_params(const boost::json::value& params,
                                                                 std::string_view params_text);
std::expected<SseCancelParams, std::string> decode_sse_cancel_params(const boost::json::value& params);
std::expected<RpcPingParams, std::string> decode_ping_params(const boost::json::value& params);
std::expected<RpcCloseParams, std::string> decode_close_params(const boost::json::value& params);

// The diagnostic form of a model request: header names without their values.
std::string http_request_debug(const HttpRequest& request);

// The "sse.error" notification of a failure of the tunnel itself, made at `now_ms`.
SseErrorParams system_error_params(std::string_view error_type, std::string message, bool critical,
                                   std::int64_t now_ms);

// The detail object of a client error (the members of a response error's "data", or of an
// "sse.error"'s "data"."error").
boost::json::object proxy_handler_failure_detail();                       // -33000
boost::json::object upstream_failure_detail(std::uint16_t status, std::string body);  // -32400, -32500
// -32400 for a status from 400 to 499, else -32500.
std::int32_t upstream_failure_code(std::uint16_t status);

inline constexpr std::int32_t code_non_critical = -32000;
inline constexpr std::int32_t code_critical = -32603;
inline constexpr std::int32_t code_upstream_client = -32400;
inline constexpr std::int32_t code_upstream_server = -32500;
inline constexpr std::int32_t code_proxy_handler = -33000;
inline constexpr std::int32_t code_stream_not_found = -32602;
inline constexpr std::int32_t code_cancelled = -32800;

}  // namespace corvo::relay

namespace corvo::json {
template <>
struct Codec<relay::JsonText> {
    static Result<relay::JsonText> decode(const bj::value& v, DecodeContext&) { return relay::JsonText{to_text(v)}; }
    static bj::value encode(const relay::JsonText& v);
};
}  // namespace corvo::json

namespace corvo::relay {
inline constexpr corvo::json::RecordOptions corvo_json_options(const JsonRpcMessage*) {
    return {.short_array_at_field = true};
}
inline constexpr std::string_view reason_defaulted[] = {"reason"};
inline constexpr corvo::json::RecordOptions corvo_json_options(const RpcCloseParams*) {
    return {.defaulted = reason_defaulted, .short_array_at_field = true};
}
inline constexpr corvo::json::RecordOptions corvo_json_options(const SseCancelParams*) {
    return {.defaulted = reason_defaulted, .short_array_at_field = true};
}
}  // namespace corvo::relay
