#include "websocket_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace ferrok {

boost::asio::awaitable<boost::system::error_code> ws_handshake(WsStream& ws, std::string host, std::string target,
                                                               std::vector<HeaderPair> headers) {
    namespace websocket = boost::beast::websocket;
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    auto [ec] = co_await ws.async_handshake(host, target, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

}  // namespace ferrok
