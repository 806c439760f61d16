#include "infrastructure/transport/websocket_upgrade.hpp"
#include "infrastructure/transport/websocket_upgrade_request.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <utility>

namespace corvo::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t max_message = 64 * 1024 * 1024;

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WebSocketSink::Stream>, TransportError>> accept_upgrade(
    tcp::socket socket, std::string peer, std::optional<std::string> token, base::Span& span) {
    beast::tcp_stream stream(std::move(socket));
    auto req = co_await read_upgrade_request(stream, std::move(token));
    if (!req) co_return std::unexpected(std::move(req.error()));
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
        auto [ec] = co_await ws->async_accept(*req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(TransportError{TransportError::Kind::protocol_error, ec.message()});
    }
    CORVO_LOG_INFO("[WebSocketTransport] connection accepted {}, socket_addr: {}", std::string(req->target()), peer);
    co_return ws;
}

}  // namespace corvo::transport
