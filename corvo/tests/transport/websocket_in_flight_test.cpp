// The WebSocket transport bounds the requests that run at once on a connection: a burst larger than
// the bound is served completely, started in order of arrival, never more than the bound at once.

#include "handler/router.hpp"
#include "handler/service_handler.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "../support/loopback_connect.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t bound = 256;  // the transport's bound on requests in flight per connection
constexpr int burst = 600;
constexpr const char* token = "in-flight-test-token";

// Holds every request it gets until the gate opens, then answers with the request's number.
struct Gate {
    explicit Gate(asio::any_io_executor ex) : opened(std::move(ex), 0) {}
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> started;
    int running = 0;
    int peak = 0;
    // Closing the channel opens the gate: a waiting receive ends, and so does every later one.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> opened;

    template <class P>
    bool wait(P done) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 20s, done);
    }
};

class HoldingHandler final : public corvo::handler::ModelHandler {
public:
    explicit HoldingHandler(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    asio::awaitable<void> handle(corvo::handler::Request request, std::shared_ptr<corvo::handler::BaseHandler> base,
                                 std::shared_ptr<const corvo::chat::AgentContext>,
                                 corvo::base::CancellationToken) override {
        auto gate = gate_;
        int n = static_cast<int>(request.data.to_number<std::int64_t>());
        {
            std::lock_guard lock(gate->m);
            gate->started.push_back(n);
            gate->peak = std::max(gate->peak, ++gate->running);
        }
        gate->changed.notify_all();
        auto [ec] = co_await gate->opened.async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        {
            std::lock_guard lock(gate->m);
            --gate->running;
        }
        bj::value reply = bj::object{{"n", n}};
        (void)co_await base->send_value(std::move(reply));
    }

private:
    std::shared_ptr<Gate> gate_;
};

unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

asio::awaitable<void> write_requests(Ws& ws) {
    for (int i = 0; i < burst; ++i) {
        std::string text = bj::serialize(bj::object{
            {"service", "model"},
            {"method", "hold"},
            {"data", i},
            {"user_info", {{"name", "n"}, {"token", "t"}, {"user_id", ""}, {"scope", "s"}}},
            {"client_info", {{"connect_session_id", "c"}}},
        });
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Reads the replies; the watchdog closes the socket if they do not all come in time.
asio::awaitable<void> read_replies(Ws& ws, std::vector<std::string>& replies, asio::steady_timer& watchdog) {
    beast::flat_buffer buffer;
    while (replies.size() < static_cast<std::size_t>(burst)) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        replies.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
    watchdog.cancel();
}

}  // namespace

TEST(WebSocketInFlight, ABurstBeyondTheBoundIsServedWholeInArrivalOrder) {
    auto& runtime = corvo::base::task_runtime();
    auto port = free_port();
    ::setenv("HOST0", "127.0.0.1", 1);
    ::setenv("PORT0", std::to_string(port).c_str(), 1);
    ::setenv("CORVO_WS_TOKEN", token, 1);

    auto gate = std::make_shared<Gate>(runtime.executor());
    auto services = corvo::framework::TypeRegistry::child_of(corvo::handler::default_service_module());
    services->set_global<std::shared_ptr<corvo::handler::ModelHandler>>(std::make_shared<HoldingHandler>(gate));
    auto context = std::make_shared<corvo::handler::HandlerContext>(corvo::handler::HandlerContext{services});
    // The server lives as long as the test process.
    asio::co_spawn(runtime.io(), corvo::transport::start_websocket_server(corvo::handler::make_dispatcher(context)), asio::detached);

    asio::io_context io;
    Ws ws(io);
    ASSERT_TRUE(corvo::testing::connect_when_listening(beast::get_lowest_layer(ws).socket(), port,
                                                       std::chrono::steady_clock::now() + 20s, 10ms))
        << "no WebSocket server";
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(beast::http::field::authorization, std::string("Bearer ") + token);
    }));
    boost::system::error_code ec;
    ws.handshake("127.0.0.1", "/", ec);
    ASSERT_FALSE(ec) << ec.message();

    std::vector<std::string> replies;
    asio::steady_timer watchdog(io, 60s);
    watchdog.async_wait([&ws](boost::system::error_code e) {
        if (!e) beast::get_lowest_layer(ws).socket().close();
    });
    asio::co_spawn(io, write_requests(ws), asio::detached);
    asio::co_spawn(io, read_replies(ws, replies, watchdog), asio::detached);
    std::thread client([&io] { io.run(); });

    // The bound fills up; no request beyond it starts while they all wait.
    EXPECT_TRUE(gate->wait([&] { return gate->started.size() >= bound; }));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(gate->m);
        EXPECT_EQ(gate->started.size(), bound);
        EXPECT_EQ(gate->running, static_cast<int>(bound));
    }

    gate->opened.close();
    client.join();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(burst));
    std::lock_guard lock(gate->m);
    EXPECT_EQ(gate->peak, static_cast<int>(bound));
    std::vector<int> expected(burst);
    for (int i = 0; i < burst; ++i) expected[i] = i;
    EXPECT_EQ(gate->started, expected);
    beast::get_lowest_layer(ws).socket().close();
}

// The tests' clients connect to a server that is still starting. A connect to a port nothing
// listens on, from that same port, comes back joined to itself: a client that took it for the
// server failed its handshake at once (seen under a busy parallel run).
TEST(LoopbackConnect, ASocketJoinedToItselfIsNoServer) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    const auto port = socket.local_endpoint().port();
    EXPECT_FALSE(corvo::testing::connect_when_listening(socket, port, std::chrono::steady_clock::now() + 50ms, 10ms));
    EXPECT_FALSE(socket.is_open());
}
