#include "fixture.hpp"

#include "handler/base_handler.hpp"
#include "infrastructure/transport/websocket_reply_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace corvo::handler {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using transport::WebSocketReplyChannel;
using transport::WebSocketSink;
using tcp = asio::ip::tcp;
using testing::run;

asio::awaitable<std::shared_ptr<WebSocketSink::Stream>> accept_one(std::shared_ptr<tcp::acceptor> acceptor) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    auto ws = std::make_shared<WebSocketSink::Stream>(std::move(socket));
    co_await ws->async_accept(asio::use_awaitable);
    co_return ws;
}

// A server-side sink on the task runtime and a blocking client on its own io_context.
struct Connection {
    asio::io_context client_io;
    websocket::stream<tcp::socket> client{client_io};
    std::shared_ptr<WebSocketSink::Stream> server;
    std::shared_ptr<WebSocketSink> sink;

    Connection() {
        auto& io = base::task_runtime().io();
        auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto port = acceptor->local_endpoint().port();
        auto accepted = asio::co_spawn(io, accept_one(acceptor), asio::use_future);
        client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        client.handshake("127.0.0.1", "/");
        server = accepted.get();
        sink = std::make_shared<WebSocketSink>(server, asio::make_strand(io.get_executor()));
    }

    std::string read_text() {
        beast::flat_buffer buffer;
        client.read(buffer);
        EXPECT_TRUE(client.got_text());
        return beast::buffers_to_string(buffer.data());
    }
};

TEST(WebSocketReplyChannel, AReplyIsOneTextMessageAndReportsItsByteLength) {
    Connection c;
    WebSocketReplyChannel channel(c.sink);
    struct Case {
        bj::value value;
        std::string text;
    } cases[] = {
        {serialize_response(success_status(true)), R"({"message":"success","code":0,"data":true})"},
        {bj::value{{"k", "é✓"}, {"a", bj::array{1, 2}}}, "{\"k\":\"é✓\",\"a\":[1,2]}"},
    };
    for (auto& c_ : cases) {
        auto written = run(channel.send(c_.value));
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, c_.text.size());
        EXPECT_EQ(c.read_text(), c_.text);
    }
}

TEST(WebSocketReplyChannel, ConcurrentRepliesOnOneConnectionArriveWholeOneAfterTheOther) {
    Connection c;
    WebSocketReplyChannel first(c.sink);
    constexpr int writers = 8;
    constexpr std::size_t size = 256 * 1024;
    std::vector<std::future<std::expected<std::size_t, std::string>>> pending;
    std::vector<std::unique_ptr<ReplySender>> channels;
    for (int i = 0; i < writers; ++i) {
        channels.push_back(first.clone_box());
        bj::value reply{{"d", std::string(size, static_cast<char>('a' + i))}};
        pending.push_back(
            asio::co_spawn(base::task_runtime().io(), channels.back()->send(std::move(reply)), asio::use_future));
    }
    std::map<char, int> seen;
    for (int i = 0; i < writers; ++i) {
        std::string text = c.read_text();
        ASSERT_EQ(text.size(), size + 8);
        std::string body = text.substr(6, size);
        char letter = body[0];
        EXPECT_EQ(body, std::string(size, letter)) << "message " << i << " mixes two replies";
        ++seen[letter];
    }
    EXPECT_EQ(seen.size(), std::size_t{writers});
    for (auto& p : pending) {
        auto written = p.get();
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, size + 8);
    }
}

asio::awaitable<boost::system::error_code> read_until_error(std::shared_ptr<WebSocketSink::Stream> ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

TEST(WebSocketReplyChannel, AfterThePeerClosedAWriteFailsAndTheBaseHandlerReportsIt) {
    Connection c;
    auto read = asio::co_spawn(c.sink->strand(), read_until_error(c.server), asio::use_future);
    std::thread closer([&] { c.client.close(websocket::close_code::normal); });
    EXPECT_EQ(read.get(), websocket::error::closed);
    closer.join();

    WebSocketReplyChannel channel(c.sink);
    auto written = run(channel.send(true));
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().empty());

    auto extras = std::make_shared<telemetry::DrelmExtras>();
    BaseHandler base(channel.clone_box(), extras, std::make_shared<ServiceModule>());
    auto sent = run(base.send_empty_success());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "send error: " + written.error());
    EXPECT_FALSE(telemetry::drelm_event_extra(extras, "response_size_bytes"));
}

}  // namespace
}  // namespace corvo::handler
