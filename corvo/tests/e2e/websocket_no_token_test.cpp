// With no access token configured the WebSocket server lets nobody in. corvo-host always hands
// the library a token, so this runs the transport in the test process.
#include "e2e_support.hpp"

#include "handler/router.hpp"
#include "infrastructure/transport/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace corvo::e2e {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Serves WebSocket from an io_context on a thread of its own. The settings pass through
// environment variables of the whole test process, so they are written before the server starts,
// and they stay set after it is gone.
class ServerWithoutToken {
public:
    explicit ServerWithoutToken(const char* token_value) : port_(free_port()) {
        ::setenv("HOST0", "127.0.0.1", 1);
        ::setenv("PORT0", std::to_string(port_).c_str(), 1);
        // Null removes the variable, while "" sets it to an empty value; the test covers both.
        if (token_value)
            ::setenv("CORVO_WS_TOKEN", token_value, 1);
        else
            ::unsetenv("CORVO_WS_TOKEN");
        auto dispatcher = handler::make_dispatcher(std::make_shared<const handler::HandlerContext>());
        auto serve = transport::start_websocket_server(std::move(dispatcher));
        // Spawned before run() is called, since run() returns as soon as the context has no work.
        asio::co_spawn(io_, std::move(serve), [](std::exception_ptr, auto) {});
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServerWithoutToken() {
        // run() has to return before the join can, and the thread has to be joined before its
        // object is destroyed, or std::terminate is called.
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    asio::io_context io_;
    std::thread thread_;
};

TEST(WebSocketE2E, WithoutAConfiguredTokenEveryUpgradeIsRefused) {
    // The cast gives both list elements the type const char*; nullptr and "" alone give the loop
    // no common type.
    for (const char* configured : {static_cast<const char*>(nullptr), ""}) {
        ServerWithoutToken server(configured);
        const std::vector<WsClient::Headers> attempts{
            {},
            {{"Authorization", "Bearer "}},
            {{"Authorization", "Bearer"}},
            {{"Authorization", "Bearer anything"}},
        };
        for (const auto& headers : attempts) {
            WsClient client(server.port());
            auto ec = client.handshake(headers);
            auto shown = headers.empty() ? std::string("(none)") : headers[0].second;
            EXPECT_EQ(ec, websocket::error::upgrade_declined) << shown << ": " << ec.message();
            auto status = client.response().result_int();
            EXPECT_TRUE(status == 401 || status == 403) << shown << ": " << status;
        }
    }
}

}  // namespace
}  // namespace corvo::e2e
