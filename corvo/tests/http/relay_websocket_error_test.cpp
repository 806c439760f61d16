// The texts of the relay tunnel's WebSocket errors, and the kind a failed connection reports.
#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

namespace corvo::relay {
namespace {

using K = RelayWebSocketError::Kind;

TEST(RelayWebSocketErrors, TheTextOfEachKind) {
    struct Case {
        RelayWebSocketError error;
        const char* text;
    } cases[] = {
        {{K::connection_timeout}, "Connection timeout"},
        {{K::network_io, "d"}, "Network IO error: d"},
        {{K::tls, "d"}, "TLS connection error: d"},
        {{K::connection_reset}, "Connection reset by peer"},
        {{K::connection_refused}, "Connection refused"},
        {{K::dns_resolution, "d"}, "DNS resolution failed: d"},
        {{K::write_buffer_full, "d"}, "Write buffer full, message: d"},
        {{K::protocol_violation, "d"}, "Protocol violation: d"},
        {{K::invalid_url, "d"}, "Invalid URL: d"},
        {{K::invalid_params, "d"}, "Invalid params: d"},
        {{K::http_handshake, "d"}, "HTTP handshake error: d"},
        {{K::authentication, "d"}, "Authentication failed: d"},
        {{K::invalid_utf8, "d"}, "Invalid UTF-8 encoding: d"},
        {{K::attack_attempt}, "Attack attempt detected"},
        {{K::already_closed}, "Connection already closed"},
        {{K::capacity_exceeded, "d"}, "Capacity exceeded: d"},
        {{K::invalid_subprotocol, "d"}, "Invalid subprotocol: d"},
        {{K::normal_close}, "Connection closed normally"},
        {{K::other, "d"}, "Unknown WebSocket error: d"},
        {RelayWebSocketError::pylox_error(-2, "a", "b"), "Pylox error: -2: a: b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.message(), std::string("WebSocket error: ") + c.text);
    }

    namespace ae = boost::asio::error;
    EXPECT_EQ(RelayWebSocketError::of(ae::connection_refused, K::network_io).text(), "Connection refused");
    EXPECT_EQ(RelayWebSocketError::of(ae::connection_reset, K::network_io).text(), "Connection reset by peer");
    EXPECT_EQ(RelayWebSocketError::of(ae::timed_out, K::network_io).text(), "Connection timeout");
    EXPECT_EQ(RelayWebSocketError::of(boost::beast::websocket::error::closed, K::network_io).text(),
              "Connection closed normally");
    EXPECT_EQ(RelayWebSocketError::of(boost::beast::websocket::error::upgrade_declined, K::network_io).kind,
              K::http_handshake);
    EXPECT_EQ(RelayWebSocketError::of(ae::host_not_found, K::network_io).kind, K::dns_resolution);
    EXPECT_EQ(RelayWebSocketError::of(ae::broken_pipe, K::tls).kind, K::tls);
}

TEST(RelayWebSocketErrors, ARefusedRelayIsReportedAsRefused) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    RelayTunnelConfig config;
    config.handler = std::make_shared<custom_model_proxy_client::DefaultHandler>(base::task_runtime().executor());
    config.base_url = "ws://127.0.0.1:" + std::to_string(port);
    config.max_retry_attempts = 0;
    auto built = test_support::run(build_relay_tunnel(config));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "WebSocket error: Connection refused");
}

}  // namespace
}  // namespace corvo::relay
