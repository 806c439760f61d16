#include "infrastructure/transport/websocket_upgrade.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <string_view>
#include <utility>

namespace corvo::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t max_message = 64 * 1024 * 1024;

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Why an upgrade is refused, or nothing when it may go on.
std::optional<std::pair<http::status, std::string>> refusal(const http::request<http::string_body>& req,
                                                            const std::optional<std::string>& token) {
    if (req.find(http::field::origin) != req.end())
        return std::pair{http::status::forbidden, std::string("upgrade requests with an Origin header are refused")};
    if (!token) return std::pair{http::status::forbidden, std::string("no access token is configured")};
    auto auth = req.find(http::field::authorization);
    constexpr std::string_view bearer = "Bearer ";
    if (auth == req.end() || !auth->value().starts_with(bearer) ||
        !same_secret(auth->value().substr(bearer.size()), *token))
        return std::pair{http::status::unauthorized, std::string("missing or wrong access token")};
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WebSocketSink::Stream>, TransportError>> accept_upgrade(
    tcp::socket socket, std::string peer, std::optional<std::string> token, base::Span& span) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::tcp_stream stream(std::move(socket));
    {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        stream.expires_after(std::chrono::seconds(30));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, ec.message()});
        req = parser.release();
        stream.expires_never();
    }
    if (websocket::is_upgrade(req)) {
        if (auto why = refusal(req, token)) {
            http::response<http::string_body> res{why->first, req.version()};
            res.set(http::field::connection, "close");
            res.body() = why->second;
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, why->second});
        }
    }
    auto ws = std::make_shared<WebSocketSink::Stream>(std::move(stream));
    websocket::stream_base::timeout to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws->set_option(to);
    ws->read_message_max(max_message);
    ws->write_buffer_bytes(128 * 1024);
    ws->auto_fragment(false);
    std::string trace_id = span.trace_id();
    span.record("trace_id", trace_id);
    ws->set_option(websocket::stream_base::decorator(
        [trace_id](websocket::response_type& res) { res.set("X-Custom-Trace-Id", trace_id); }));
    ws->control_callback([](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return;
        CORVO_LOG_WARN("[WebSocketTransport] unsupported message type: {}({:?})",
                       kind == websocket::frame_type::ping ? "Ping" : "Pong", std::string(payload));
    });
    {
        auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, ec.message()});
    }
    CORVO_LOG_INFO("[WebSocketTransport] connection accepted {}, socket_addr: {}", std::string(req.target()), peer);
    co_return ws;
}

}  // namespace corvo::transport
