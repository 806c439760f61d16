#pragma once
// The local test server's shared state and its WebSocket side, which runs in a unit of its own.

#include "test_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zuka_net::test {

struct TestServer::State {
    // Before the context: a session's frame, which counts its connection closed, may go with it.
    struct OpenCount {
        std::mutex m;
        int n = 0;
        std::condition_variable changed;
    } open;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor{ioc};
    mutable std::mutex m;
    std::map<std::string, Route> routes;
    std::map<std::string, WsScript> ws_routes;
    std::map<std::string, std::vector<SeenRequest>> seen;
    std::map<std::string, std::vector<std::string>> ws_messages;
    std::map<std::string, int> ws_connects;
    std::map<std::string, int> ws_client_closes;
    std::atomic<int> connections{0};
};

// Accepts the upgrade `req` on `stream` and plays `script` on the connection.
boost::asio::awaitable<void> ws_session(TestServer::State* st, boost::beast::tcp_stream stream,
                                        boost::beast::http::request<boost::beast::http::string_body> req,
                                        std::string path, WsScript script);

}  // namespace zuka_net::test
