#pragma once
// Reply envelopes and the sender interface through which a request is answered; each transport
// offers its own sender.

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::protocol {

namespace bj = boost::json;

// The reply envelope; also the handler status when code is not 0. An absent payload is written
// as null, never left out.
struct Response {
    std::string message;
    std::int32_t code = 0;
    std::optional<bj::value> data;

    static Response success(bj::value data) { return {"success", 0, std::move(data)}; }
    static Response error(std::int32_t code, std::string message) { return {std::move(message), code, std::nullopt}; }
};

// The handler error value: what every failing operation produces.
struct ErrorResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<bj::value> data;
};
CORVO_JSON_RECORD(ErrorResponse, (), (code, message, data))
constexpr json::RecordOptions corvo_json_options(const ErrorResponse*) { return {.null_for_absent = true}; }

ErrorResponse new_status(std::int32_t code, std::string message);
ErrorResponse new_status_with_data(std::int32_t code, std::string message, bj::value data);
Response success_status(bj::value data);
Response error_status(const ErrorResponse& error);

// One event of a streamed reply; an absent event is the final one and is written "done".
struct StreamEvent {
    std::optional<std::string> event;
    bj::value payload;
};
std::optional<std::string> event_from_name(std::string_view name);

bj::value serialize_response(const Response& response);
bj::value serialize_response(Response&& response);  // takes the data over

// The diagnostic text form: `ErrorResponse { code: 1, message: "m", data: None }`.
std::string error_debug(const ErrorResponse& error);

class ReplySender {
public:
    virtual ~ReplySender() = default;
    // Sends one reply; returns the byte length of what was written, or an error text.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) = 0;
    virtual std::unique_ptr<ReplySender> clone_box() const = 0;
};

}  // namespace corvo::protocol

namespace corvo::json {

template <>
struct Codec<protocol::Response> {
    static bj::value encode(const protocol::Response& r) { return protocol::serialize_response(r); }
};

template <>
struct Codec<protocol::StreamEvent> {
    static bj::value encode(const protocol::StreamEvent& e) {
        bj::object o;
        o["event"] = e.event ? bj::value(*e.event) : bj::value("done");
        o["payload"] = e.payload;
        return o;
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::protocol::ErrorResponse);
