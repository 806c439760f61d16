#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/http/header_map.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace corvo::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::expected<WsUrl, std::string> parse_ws_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("Invalid URL: " + url);
    WsUrl out;
    const std::string scheme(parsed->scheme());
    if (scheme == "wss" || scheme == "https") out.tls = true;
    else if (scheme != "ws" && scheme != "http") return std::unexpected("Invalid URL: " + url);
    out.host = std::string(parsed->host());
    out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(out.tls ? "443" : "80");
    out.target = std::string(parsed->encoded_path());
    if (out.target.empty()) out.target = "/";
    if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
    return out;
}

asio::awaitable<SocketResult> open_socket(RelayTunnelConfig config, std::string url) {
    auto target = parse_ws_url(url);
    if (!target) co_return std::unexpected(target.error());
    for (const auto& [name, value] : config.headers) {
        if (!http::is_valid_header_name(name)) co_return std::unexpected("Invalid header key '" + name + "'");
        if (!http::is_valid_header_value(value)) co_return std::unexpected("Invalid header value for '" + name + "'");
    }
    if (!http::is_valid_header_value(config.subprotocol))
        co_return std::unexpected(std::string("Invalid WebSocket subprotocol"));
    if (const auto* connector = std::get_if<std::shared_ptr<WebSocketConnector>>(&config.client)) {
        auto connecting = (*connector)->connect(std::move(config), std::move(url));
        co_return co_await std::move(connecting);
    }
    CORVO_LOG_INFO("Connecting to WebSocket: {} (native)", url);
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RelayWebSocketError::of(ec, RelayWebSocketError::Kind::dns_resolution).message());
    if (!target->tls) co_return co_await open_plain_socket(std::move(config), std::move(*target), std::move(endpoints));
    co_return co_await open_tls_socket(std::move(config), std::move(*target), std::move(endpoints));
}

}  // namespace

std::string_view debug_text(WebSocketClientType type) {
    return type == WebSocketClientType::Native ? "Native" : "Pylox";
}

asio::awaitable<SocketResult> open_relay_socket(RelayTunnelConfig config, std::string url, asio::any_io_executor strand) {
    auto opening = asio::co_spawn(strand, open_socket(config, url), asio::use_awaitable);
    auto opened = co_await base::within(config.connect_timeout, std::move(opening));
    if (!opened) co_return std::unexpected(TunnelError::of(TunnelError::Kind::ConnectionTimeout).text());
    if (!*opened) CORVO_LOG_WARN("[CustomModelProxy] relay connection attempt failed: {}", opened->error());
    co_return std::move(*opened);
}

}  // namespace corvo::relay
