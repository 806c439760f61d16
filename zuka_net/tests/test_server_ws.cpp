/*
 * Plays one WebSocket connection from handshake to close: it sends the scripted pushes, then reads
 * messages, recording and optionally echoing each, until a read or write fails. A timer may start
 * the close meanwhile. Records go into the State shared with the test threads, under its mutex.
 */
#include "test_server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace zuka_net::test {

asio::awaitable<void> ws_session(TestServer::State* st, beast::tcp_stream stream, http::request<http::string_body> req,
                                 std::string path, WsScript script) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // The session has already read the upgrade request off the stream, so it is passed in rather
    // than read again.
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
        std::lock_guard lock(st->m);
        ++st->ws_connects[path];
    }
    for (const auto& p : script.pushes) {
        ws.text(true);
        auto [wec, n] = co_await ws.async_write(asio::buffer(p), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
    std::optional<asio::steady_timer> closer;
    // Negative means no timed close; the delay counts from the end of the pushes.
    if (script.close_after.count() >= 0) {
        closer.emplace(ws.get_executor(), script.close_after);
        closer->async_wait([&ws](boost::system::error_code e) {
            // An error, as after cancel, must leave ws alone, since the session may have ended.
            // Otherwise the close makes the pending read below fail, which ends the loop.
            if (!e) ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
        });
    }
    for (;;) {
        // Fresh for each message, because async_read appends to what the buffer holds.
        beast::flat_buffer buf;
        auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (rec) {
            // Set after a closing handshake; a dropped connection gives another error and is not
            // counted.
            if (rec == websocket::error::closed) {
                std::lock_guard lock(st->m);
                ++st->ws_client_closes[path];
            }
            if (closer) closer->cancel();
            co_return;
        }
        std::string msg = beast::buffers_to_string(buf.data());
        {
            std::lock_guard lock(st->m);
            // Stored before the echo, so a client that has the echo finds its message in
            // ws_received().
            st->ws_messages[path].push_back(msg);
        }
        if (script.echo) {
            std::string out = "echo:" + msg;
            ws.text(true);
            auto [wec, wn] = co_await ws.async_write(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }
}

}  // namespace zuka_net::test
