#pragma once
// Reply envelopes and the sender interface through which the router answers a request.

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corvo::handler {

namespace bj = boost::json;

struct Response {
    std::string message;
    std::int32_t code = 0;
    bj::value data;

    static Response success(bj::value data) { return {"success", 0, std::move(data)}; }
    static Response error(std::int32_t code, std::string message) { return {std::move(message), code, nullptr}; }
};
CORVO_JSON_RECORD(Response, (), (message, code, data))

struct StreamEvent {
    std::string event;
    bj::value payload;
};
CORVO_JSON_RECORD(StreamEvent, (), (event, payload))

class ReplySender {
public:
    virtual ~ReplySender() = default;
    // Sends one reply; returns the byte length of what was written, or an error text.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) = 0;
    virtual std::unique_ptr<ReplySender> clone_box() const = 0;
};

}  // namespace corvo::handler
