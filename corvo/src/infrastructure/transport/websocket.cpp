#include "infrastructure/transport/websocket.hpp"

#include "infrastructure/transport/websocket_reply_channel.hpp"
#include "infrastructure/transport/websocket_upgrade.hpp"
#include "infrastructure/util/msgpack_codec.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/in_flight.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/memory.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

namespace corvo::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

std::string TransportError::display() const {
    switch (kind) {
        case Kind::connection_error: return "Connection error: " + text;
        case Kind::protocol_error: return "Protocol error: " + text;
        case Kind::io_error: return "IO error: " + text;
        case Kind::serialization_error: return "Serialization error: " + text;
    }
    return text;
}

std::string TransportError::debug() const {
    const char* name = kind == Kind::connection_error   ? "ConnectionError"
                       : kind == Kind::protocol_error   ? "ProtocolError"
                       : kind == Kind::io_error         ? "IoError"
                                                        : "SerializationError";
    return std::string(name) + "(" + json::debug_quoted(text) + ")";
}

std::uint16_t websocket_port_from(const std::optional<std::string>& value) {
    constexpr std::uint16_t fallback = 40005;
    if (!value || value->empty()) return fallback;
    std::string_view s = *value;
    if (s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return fallback;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fallback;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v > 65535 ? fallback : static_cast<std::uint16_t>(v);
}

namespace {

using Socket = WebSocketSink::Stream;
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_frame(std::shared_ptr<Socket> ws,
                                                                                beast::flat_buffer* msg) {
    co_return co_await ws->async_read(*msg, asio::as_tuple(asio::use_awaitable));
}

std::string user_without_token(const protocol::UserInfo& u) {
    std::string out = "UserInfoWithoutToken { name: " + json::debug_quoted(u.name) +
                      ", region: " + json::debug_quoted(u.region) + ", is_internal: ";
    out += u.is_internal ? (*u.is_internal ? "Some(true)" : "Some(false)") : "None";
    out += ", user_id: " + json::debug_quoted(u.user_id) + ", scope: " + json::debug_quoted(u.scope) + " }";
    return out;
}

// The requests of one connection that run at once: at the bound the connection reads no further
// frame until one of them has ended.
constexpr std::size_t max_requests_in_flight = 256;
// A connection whose requests in flight went this high gives the freed memory back to the
// system once they have all ended.
constexpr std::size_t burst_size = 32;

// What runs on one connection: the bound, and how high it went since the connection was last idle.
struct InFlight {
    InFlight(asio::any_io_executor ex) : limit(std::move(ex), max_requests_in_flight) {}
    base::InFlightLimit limit;
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> peak{0};

    void started() {
        auto now = running.fetch_add(1) + 1;
        auto seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void ended() {
        if (running.fetch_sub(1) != 1) return;
        if (peak.exchange(0) >= burst_size) base::return_free_memory();
    }
};

asio::awaitable<void> handle_websocket_request(protocol::Request request, std::string peer,
                                               std::shared_ptr<WebSocketSink> sink, base::CancellationToken token,
                                               std::shared_ptr<const protocol::RequestDispatcher> context,
                                               std::shared_ptr<InFlight> in_flight, base::InFlightLimit::Permit permit) {
    in_flight->started();
    CORVO_LOG_DEBUG("[WebSocketTransport] message incoming: {} connect_session_id={} service={}, method={}, user={}",
                    peer, request.client_info.connect_session_id, request.service, request.method,
                    user_without_token(request.user_info));
    std::unique_ptr<protocol::ReplySender> sender = std::make_unique<WebSocketReplyChannel>(std::move(sink));
    co_await context->dispatch(std::move(request), std::move(sender), std::move(token));
    permit = {};
    in_flight->ended();
}

asio::awaitable<std::expected<void, TransportError>> serve_connection(
    tcp::socket socket, std::string peer, std::shared_ptr<const protocol::RequestDispatcher> context,
    std::optional<std::string> token, base::Span& span) {
    auto ex = base::threads_of(co_await asio::this_coro::executor);
    auto strand = asio::make_strand(ex);
    auto opened = co_await accept_upgrade(std::move(socket), peer, std::move(token), span);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto ws = std::move(*opened);
    auto sink = std::make_shared<WebSocketSink>(ws, strand);
    base::CancellationToken conn_token;
    auto in_flight = std::make_shared<InFlight>(ex);
    for (;;) {
        auto permit = co_await in_flight->limit.acquire();
        beast::flat_buffer msg;
        // reads run on the strand, like the writes
        auto read = read_frame(ws, &msg);
        auto [ec, n] = co_await asio::co_spawn(strand, std::move(read), asio::use_awaitable);
        if (ec == websocket::error::closed) {
            conn_token.cancel();
            CORVO_LOG_INFO("[WebSocketTransport] got close message: {}", std::string(ws->reason().reason.data(), ws->reason().reason.size()));
            co_return std::expected<void, TransportError>{};
        }
        if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
            co_return std::expected<void, TransportError>{};
        }
        if (ec) {
            CORVO_LOG_ERROR("[WebSocketTransport] read message error: {}", ec.message());
            co_return std::unexpected(TransportError{TransportError::Kind::io_error, ec.message()});
        }
        std::string data = beast::buffers_to_string(msg.data());
        if (ws->got_text()) {
            auto request = protocol::decode_request_from_text(data);
            if (!request) {
                CORVO_LOG_ERROR("[WebSocketTransport] text decode error: {}", request.error());
                co_return std::unexpected(TransportError{TransportError::Kind::serialization_error, request.error()});
            }
            connection_tasks().spawn(handle_websocket_request(std::move(*request), peer, sink, conn_token.child(),
                                                              context, in_flight, std::move(permit)),
                                     base::own_strand(ex));
        } else {
            auto decoded = util::decode_msgpack_request(data);
            if (auto* r = std::get_if<protocol::Request>(&decoded)) {
                CORVO_LOG_DEBUG("[WebSocketTransport] binary message incoming: Binary({} bytes)", n);
                connection_tasks().spawn(handle_websocket_request(std::move(*r), peer, sink, conn_token.child(),
                                                                  context, in_flight, std::move(permit)),
                                         base::own_strand(ex));
            } else if (std::holds_alternative<util::MsgpackIncomplete>(decoded)) {
                CORVO_LOG_WARN("[WebSocketTransport] incomplete binary message");
            } else {
                auto& err = std::get<util::MsgpackInvalid>(decoded);
                CORVO_LOG_ERROR("[WebSocketTransport] binary decode error: {}", err.message);
                co_return std::unexpected(TransportError{TransportError::Kind::serialization_error, err.message});
            }
        }
    }
}

asio::awaitable<void> handle_websocket_connection(tcp::socket socket, std::string peer,
                                                  std::shared_ptr<const protocol::RequestDispatcher> context,
                                                  std::optional<std::string> token) {
    base::Span span("handle_websocket_connection");
    auto r = co_await serve_connection(std::move(socket), peer, std::move(context), std::move(token), span);
    if (!r) CORVO_LOG_ERROR("WebSocket connection handling error: {}", r.error().display());
    CORVO_LOG_DEBUG("[WebSocketTransport] socket closed for addr: {}", peer);
}

// Out of descriptors or memory: the connection waits in the listen queue until some are freed.
bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

base::TaskSet& connection_tasks() {
    static auto* set = new base::TaskSet("[WebSocketTransport]");
    return *set;
}

asio::awaitable<std::expected<void, TransportError>> start_websocket_server(
    std::shared_ptr<const protocol::RequestDispatcher> context) {
    auto ex = co_await asio::this_coro::executor;
    std::string host = base::env_or(base::env::ws_host, "127.0.0.1");
    std::uint16_t port = websocket_port_from(base::read_env_var(base::env::ws_port));

    std::optional<std::string> token = base::read_env_var(base::env::ws_token);
    if (token && token->empty()) token.reset();
    if (!token)
        CORVO_LOG_WARN("[WebSocketTransport] CORVO_WS_TOKEN is not set: every connection will be refused");

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto addr = asio::ip::make_address(host, aec);
    if (!aec) {
        endpoints.emplace_back(addr, port);
    } else {
        tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        if (!ec)
            for (const auto& e : results) endpoints.push_back(e.endpoint());
        if (endpoints.empty())
            co_return std::unexpected(
                TransportError{TransportError::Kind::io_error, "could not resolve to any address"});
    }
    std::optional<tcp::acceptor> acceptor;
    boost::system::error_code last;
    for (const auto& ep : endpoints) {
        tcp::acceptor a(ex);
        boost::system::error_code ec;
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(1024, ec);
        if (ec) {
            last = ec;
            continue;
        }
        acceptor.emplace(std::move(a));
        break;
    }
    if (!acceptor) co_return std::unexpected(TransportError{TransportError::Kind::io_error, last.message()});
    CORVO_LOG_INFO("[WebSocketTransport] server listening on: ({}, {})", json::debug_quoted(host), port);
    bool starved = false;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) break;
        if (ec && out_of_resources(ec)) {
            // A flood of connections must not end the server: it takes them again once some close.
            if (!std::exchange(starved, true))
                CORVO_LOG_ERROR("[WebSocketTransport] cannot accept a connection: {}; retrying", ec.message());
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            if (auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable)); waited) break;
            continue;
        }
        if (ec) {
            CORVO_LOG_ERROR("[WebSocketTransport] accepting connections failed: {}", ec.message());
            co_return std::unexpected(TransportError{TransportError::Kind::io_error, ec.message()});
        }
        if (std::exchange(starved, false)) CORVO_LOG_INFO("[WebSocketTransport] accepting connections again");
        boost::system::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        std::string peer = pec ? std::string("unknown") : (remote.address().to_string() + ":" + std::to_string(remote.port()));
        if (remote.address().is_v6() && !pec) peer = "[" + remote.address().to_string() + "]:" + std::to_string(remote.port());
        CORVO_LOG_DEBUG("[WebSocketTransport] socket connected for addr: {}", peer);
        connection_tasks().spawn(handle_websocket_connection(std::move(socket), peer, context, token),
                                 base::own_strand(ex));
    }
    co_return std::expected<void, TransportError>{};
}

}  // namespace corvo::transport
