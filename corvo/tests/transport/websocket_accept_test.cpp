// The WebSocket server goes on taking connections after it ran out of descriptors.

#include "handler/router.hpp"
#include "handler/service_handler.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "../support/loopback_connect.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// The test puts this value in CORVO_WS_TOKEN for the server and the client sends it as its bearer
// token, so both sides must go on using the same constant.
constexpr const char* token = "accept-test-token";

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes when the function
// returns, which leaves the number free for the server to bind.
unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Each entry of /proc/self/fd is one open descriptor of this process. The count includes the one
// the directory iterator holds while it reads, so it is one higher than what stays open after the
// return.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

// The upgrade and one health check over a fresh connection; the reply's text, or why there is none.
std::string ping_over_websocket(unsigned short port) {
    asio::io_context io;
    Ws ws(io);
    // The server is started on another thread and may not listen yet, so the connect is retried
    // every 10 ms for up to 20 seconds.
    if (!corvo::testing::connect_when_listening(beast::get_lowest_layer(ws).socket(), port,
                                                std::chrono::steady_clock::now() + 20s, 10ms))
        return "no connection";
    // The decorator edits the upgrade request, so it has to be installed before the handshake
    // sends that request.
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(beast::http::field::authorization, std::string("Bearer ") + token);
    }));
    boost::system::error_code ec;
    ws.handshake("127.0.0.1", "/", ec);
    if (ec) return "handshake: " + ec.message();
    ws.write(asio::buffer(std::string(R"({"service":"healthcheck","method":"ping","data":null,)"
                                      R"("user_info":{"name":"n","token":"t","user_id":"","scope":"s"},)"
                                      R"("client_info":{"connect_session_id":"c"}})")),
             ec);
    if (ec) return "write: " + ec.message();
    beast::flat_buffer reply;
    ws.read(reply, ec);
    if (ec) return "read: " + ec.message();
    return beast::buffers_to_string(reply.data());
}

}  // namespace

TEST(WebSocketAccept, AServerOutOfDescriptorsTakesConnectionsAgainOnceSomeClose) {
    auto& runtime = corvo::base::task_runtime();
    const auto port = free_port();
    ::setenv("HOST0", "127.0.0.1", 1);
    ::setenv("PORT0", std::to_string(port).c_str(), 1);
    ::setenv("CORVO_WS_TOKEN", token, 1);
    auto services = corvo::framework::TypeRegistry::child_of(corvo::handler::default_service_module());
    auto context = std::make_shared<corvo::handler::HandlerContext>(corvo::handler::HandlerContext{services});
    // The server lives as long as the test process.
    asio::co_spawn(runtime.io(), corvo::transport::start_websocket_server(corvo::handler::make_dispatcher(context)),
                   asio::detached);
    // A full round trip before the limit is touched proves that the server, port and token work,
    // so a failure of the last check can be put down to the descriptor shortage.
    ASSERT_NE(ping_over_websocket(port).find("pong"), std::string::npos) << "the server does not answer at all";

    // Client and server share this process's descriptors: a few dozen connections use them up,
    // and the server meets the limit when it accepts.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    // Only the soft limit moves. With 12 descriptors open it becomes 52, and because the hard
    // limit stays as it was, the process may raise the soft one again afterwards.
    tight.rlim_cur = open_descriptors() + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    {
        asio::io_context io;
        std::vector<asio::ip::tcp::socket> flood;
        const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < 200; ++i) {
            asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(server, ec);
            if (ec) break;  // this side ran out too
            flood.push_back(std::move(s));
        }
        // A connect can complete in the kernel's listen queue before the server accepts it, so the
        // client side gets this far even when the server is short. Fewer sockets would mean the
        // limit was hardly put to use.
        EXPECT_GE(flood.size(), 20u);
        std::this_thread::sleep_for(300ms);  // the server tries to take them meanwhile
    }
    // The sockets of the flood closed at the end of the block above, so descriptors are free again
    // before the old limit returns and the last ping needs one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_NE(ping_over_websocket(port).find("pong"), std::string::npos);
}
