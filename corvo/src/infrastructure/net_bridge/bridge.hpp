#pragma once
// The one way to send an HTTP request whose transport is chosen per request: a BridgeRequest is
// stamped with its transport's name ("x-bridge-transport"), sent by that transport with its
// retries, and its whole response returned. Kinds 0 to 2 are the plain libcurl clients, kind 3
// the host's network stack; only the host streams its body as server-sent events.

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/sse.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zuka::net {
class NetBodyStream;
}

namespace corvo::net_bridge {

struct RetrySetting {
    std::uint64_t max_retries = 0;     // retries after the first attempt
    std::uint64_t retry_delay_ms = 0;  // between two attempts
};

struct TransportChoice {
    enum class Kind : std::uint8_t { default_plain = 0, plain_profile = 1, plain_client = 2, host = 3 } kind = Kind::default_plain;
    std::uint8_t profile = 0;                    // plain_profile
    std::shared_ptr<http::CurlClient> client;    // plain_client

    static TransportChoice host_network() { return TransportChoice{Kind::host, 0, nullptr}; }
};

// The name sent in "x-bridge-transport" for the plain clients.
inline constexpr std::string_view plain_transport_name = "curl";

struct BridgeRequest {
    std::optional<RetrySetting> retry;
    http::HeaderMap headers;
    std::string url;
    std::optional<std::string> body;
    TransportChoice transport;
    std::string method = "POST";

    static BridgeRequest create(std::string url);
    BridgeRequest& set_method(std::string m) { method = std::move(m); return *this; }
    BridgeRequest& set_body(std::string b) { body = std::move(b); return *this; }
    BridgeRequest& set_transport(TransportChoice t) { transport = std::move(t); return *this; }
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct BridgeResponse {
    std::uint16_t status = 0;
    HeaderPairs headers;
    std::string body;
};

struct BridgeError {
    enum class Kind { client_init, transport, response_decode, backend } kind = Kind::transport;
    std::string text;        // transport, response_decode
    std::int32_t code = 0;   // backend
    std::string message;     // backend
    std::string request_id;  // backend

    static BridgeError client_init_error() { return BridgeError{Kind::client_init, {}, 0, {}, {}}; }
    static BridgeError transport_error(std::string t) { return BridgeError{Kind::transport, std::move(t), 0, {}, {}}; }
    static BridgeError decode_error(std::string t) { return BridgeError{Kind::response_decode, std::move(t), 0, {}, {}}; }
    static BridgeError backend_error(std::int32_t c, std::string m, std::string id) {
        return BridgeError{Kind::backend, {}, c, std::move(m), std::move(id)};
    }

    // `Transport("...")`, `Backend { code: -2, message: "...", request_id: "..." }`, `ClientInit`.
    std::string debug_text() const;
};

// The server-sent events of a 2xx body from the host; dropping it cancels the host request.
class BridgeEventStream {
public:
    BridgeEventStream();  // ends at once
    explicit BridgeEventStream(std::unique_ptr<zuka::net::NetBodyStream> body);
    BridgeEventStream(BridgeEventStream&&) noexcept;
    BridgeEventStream& operator=(BridgeEventStream&&) noexcept;
    ~BridgeEventStream();
    // An event, a failure (then the end), or nothing at the end.
    boost::asio::awaitable<std::optional<std::expected<http::SseEvent, BridgeError>>> next();
    // The events that have come, at least one; a failure (then the end); or none at the end. They
    // stay until the next call, which reuses their buffers.
    boost::asio::awaitable<std::expected<std::span<http::SseEvent>, BridgeError>> next_events();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct BridgeStreamingResponse {
    std::uint16_t status = 0;
    HeaderPairs headers;
    std::optional<std::string> error_body;  // the body of a status outside 2xx
    BridgeEventStream events;
};

boost::asio::awaitable<std::expected<BridgeResponse, BridgeError>> request_builder_send(BridgeRequest request);
// The same, the error as its debug text.
boost::asio::awaitable<std::expected<BridgeResponse, std::string>> request_builder_send_debug(BridgeRequest request);
// Host transport only (no retries); any other kind gets ClientInit and nothing is sent.
boost::asio::awaitable<std::expected<BridgeStreamingResponse, BridgeError>> request_builder_send_streaming(
    BridgeRequest request);

// Adds "x-bridge-transport" with the transport's name unless the request has one.
void tag_transport(BridgeRequest& request);
// The host's status as a 16-bit one: 100 to 999 as it is, any other value 500.
std::uint16_t narrow_status(std::int32_t host_status);

}  // namespace corvo::net_bridge
