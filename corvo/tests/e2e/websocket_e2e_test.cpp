// The library's WebSocket front door, served by corvo-host --ws.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace corvo::e2e {
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// The hosts below are started with this value, and the near misses of the refusal table are cut
// from it. It has to stay longer than five characters, because the "token prefix" row sends
// substr(0, 5), here "ws-e2", and expects a refusal.
constexpr const char* token = "ws-e2e-token-0f7d";
constexpr const char* websocket_pong = R"({"message":"success","code":0,"data":{"message":"pong"}})";

// The name goes into the JSON unescaped, so callers must pick names without quotes or backslashes.
// unknown_reply("svc-0") gives the message "unknown service: svc-0" with code 1010003.
std::string unknown_reply(const std::string& service) {
    return R"({"message":"unknown service: )" + service + R"(","code":1010003,"data":null})";
}

WsClient::Headers bearer(const std::string& value) { return {{"Authorization", "Bearer " + value}}; }

// A timeout is an error code too, but it says that the peer kept the connection open, so it must
// not count as a close.
bool is_closed(const boost::system::error_code& ec) { return ec && ec != boost::beast::error::timeout; }

// The placeholder avoids a read through the end iterator when the header is missing, and as it is
// not 32 hex digits it still fails the pattern check.
std::string trace_id_of(const WsClient& client) {
    auto found = client.response().find("X-Custom-Trace-Id");
    return found == client.response().end() ? std::string("(absent)") : std::string(found->value());
}

TEST(WebSocketE2E, UpgradesWithoutTheRightTokenOrWithAnOriginAreRefused) {
    WsHost host(token);
    struct Case {
        std::string name;
        WsClient::Headers headers;
        http::status status;
    };
    // Rows without an Origin expect 401. Rows with one expect 403 whether or not the right token
    // comes along, so the Origin outcome does not depend on the token.
    const std::vector<Case> cases{
        {"no authorization", {}, http::status::unauthorized},
        {"wrong token", bearer("nope"), http::status::unauthorized},
        {"token with a suffix", bearer(std::string(token) + "x"), http::status::unauthorized},
        {"token prefix", bearer(std::string(token).substr(0, 5)), http::status::unauthorized},
        {"empty bearer", bearer(""), http::status::unauthorized},
        {"token without scheme", {{"Authorization", token}}, http::status::unauthorized},
        {"other scheme", {{"Authorization", std::string("Basic ") + token}}, http::status::unauthorized},
        {"origin with the right token", {{"Authorization", std::string("Bearer ") + token}, {"Origin", "http://localhost"}},
         http::status::forbidden},
        {"origin without a token", {{"Origin", "http://127.0.0.1"}}, http::status::forbidden},
    };
    for (const auto& c : cases) {
        WsClient client(host.port());
        auto ec = client.handshake(c.headers);
        // Beast reports upgrade_declined when the server answers with an HTTP response other than
        // a switch of protocols, so the status can be checked on its own afterwards.
        EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.name << ": " << ec.message();
        EXPECT_EQ(client.response().result(), c.status) << c.name;
        // nothing is served on a refused connection
        auto closed = client.wait_for_tcp_close();
        EXPECT_TRUE(is_closed(closed)) << c.name << ": " << closed.message();
    }
    // requests that are no proper upgrade get no WebSocket either
    const std::string authorization = std::string("Authorization: Bearer ") + token + "\r\n";
    // Both GET rows carry the right token, so their refusal comes from the shape of the request
    // and not from the authorization.
    const std::vector<std::pair<std::string, std::string>> raw_cases{
        {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n"},
        {"unsupported version",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 7\r\n" + authorization + "\r\n"},
        {"not HTTP", "hello\r\n\r\n"},
    };
    for (const auto& [name, request] : raw_cases) {
        auto exchange = raw_exchange(host.port(), request);
        EXPECT_TRUE(exchange.closed) << name;
        // This holds for an empty answer too: the rows ask for a closed connection without a 101,
        // not for a certain status.
        EXPECT_FALSE(exchange.received.starts_with("HTTP/1.1 101")) << name << ": " << exchange.received;
    }
    // the refusals did not harm the server
    WsClient client(host.port());
    // An error code converts to true when it holds an error, so ASSERT_FALSE here means success.
    // The same reading applies to the writes and the ping below.
    ASSERT_FALSE(client.handshake(bearer(token)));
    ASSERT_FALSE(client.write_text(json::serialize(request_envelope("healthcheck", "ping"))));
    EXPECT_EQ(client.read().text, websocket_pong);
}

TEST(WebSocketE2E, TextRequestsAreAnsweredWithTextFramesAndATraceId) {
    WsHost host(token);
    static const std::regex trace_id("[0-9a-f]{32}");
    WsClient client(host.port());
    ASSERT_FALSE(client.handshake(bearer(token))) << host.child().stderr_text();
    EXPECT_EQ(client.response().result(), http::status::switching_protocols);
    EXPECT_TRUE(std::regex_match(trace_id_of(client), trace_id)) << trace_id_of(client);

    // a ping is answered by the protocol layer and leaves the connection as it was
    ASSERT_FALSE(client.ping());
    ASSERT_FALSE(client.write_text(json::serialize(request_envelope("healthcheck", "ping"))));
    auto reply = client.read();
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_TRUE(reply.is_text);
    EXPECT_EQ(reply.text, websocket_pong);

    // several requests in flight on one connection: one reply each, told apart by content
    std::vector<std::string> expected{websocket_pong};
    ASSERT_FALSE(client.write_text(json::serialize(request_envelope("healthcheck", "ping"))));
    for (int i = 0; i < 6; ++i) {
        auto service = "svc-" + std::to_string(i);
        ASSERT_FALSE(client.write_text(json::serialize(request_envelope(service, "m"))));
        expected.push_back(unknown_reply(service));
    }
    std::vector<std::string> got;
    // Seven replies are due, one pong and six refusals of "svc-0" to "svc-5"; a missing one shows
    // up as a read error.
    for (size_t i = 0; i < expected.size(); ++i) {
        auto r = client.read();
        ASSERT_FALSE(r.error) << r.error.message();
        got.push_back(r.text);
    }
    // Replies may arrive in another order than the requests, so both lists are sorted first.
    // Comparing them sorted still catches a doubled or lost reply.
    std::ranges::sort(expected);
    std::ranges::sort(got);
    EXPECT_EQ(got, expected);
    // and no more than that
    EXPECT_EQ(client.read(300ms).error, boost::beast::error::timeout);

    // a second connection has a trace id of its own
    WsClient other(host.port());
    ASSERT_FALSE(other.handshake(bearer(token)));
    EXPECT_TRUE(std::regex_match(trace_id_of(other), trace_id)) << trace_id_of(other);
    EXPECT_NE(trace_id_of(other), trace_id_of(client));
}

TEST(WebSocketE2E, BinaryFramesCarryMessagePackRequests) {
    WsHost host(token);
    WsClient client(host.port());
    ASSERT_FALSE(client.handshake(bearer(token))) << host.child().stderr_text();

    auto as_map = to_msgpack(request_envelope("healthcheck", "ping"));
    json::array as_array;
    // A Boost.JSON object is walked in the order its members were inserted, so the values land in
    // the array in the envelope's member order, which takes the place of the names.
    for (const auto& [key, value] : request_envelope("mp-array", "m")) as_array.push_back(value);
    // the three optional parameter maps close the array
    as_array.insert(as_array.end(), {nullptr, nullptr, nullptr});
    struct Case {
        std::string name;
        std::string bytes;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"map", as_map, websocket_pong},
        {"array in member order", to_msgpack(as_array), unknown_reply("mp-array")},
        // only the first value of a frame counts
        {"trailing bytes", as_map + "\xc3\xc3", websocket_pong},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(client.write_binary(c.bytes)) << c.name;
        // Reading before the next write ties the reply to its row, as the rows share one
        // connection.
        auto reply = client.read();
        ASSERT_FALSE(reply.error) << c.name << ": " << reply.error.message() << "\n" << host.child().stderr_text();
        EXPECT_TRUE(reply.is_text) << c.name;
        EXPECT_EQ(reply.text, c.reply) << c.name;
    }

    // a frame cut short is dropped and the connection goes on
    ASSERT_FALSE(client.write_binary(as_map.substr(0, as_map.size() / 2)));
    // A distinct service name shows which request was answered: a reply to the cut ping ahead of
    // this one would fail the comparison.
    ASSERT_FALSE(client.write_binary(to_msgpack(request_envelope("after-cut", "m"))));
    auto reply = client.read();
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.text, unknown_reply("after-cut"));
}

TEST(WebSocketE2E, AFrameThatIsNotARequestEndsOnlyItsConnection) {
    WsHost host(token);
    auto ping = json::serialize(request_envelope("healthcheck", "ping"));
    auto no_user = request_envelope("healthcheck", "ping");
    no_user.erase("user_info");
    struct Case {
        std::string name;
        std::string frame;
        bool binary;
    };
    // substr(1) drops the opening brace of the ping, so the "service given twice" frame is a valid
    // request with a second service member put in front.
    const std::vector<Case> cases{
        {"text, not JSON", "{not json", false},
        {"text, JSON but not a request", R"({"a":1})", false},
        {"text, no user_info", json::serialize(no_user), false},
        {"text, service given twice", R"({"service":"x",)" + ping.substr(1), false},
        {"text, a JSON array", "[]", false},
        {"binary, not a request", to_msgpack(json::object{{"a", 1}}), true},
        {"binary, not MessagePack", std::string("\xc1\xc1\xc1", 3), true},
    };
    for (const auto& c : cases) {
        WsClient client(host.port());
        ASSERT_FALSE(client.handshake(bearer(token))) << c.name << "\n" << host.child().stderr_text();
        // a request sent before the bad frame is still answered
        ASSERT_FALSE(client.write_text(ping)) << c.name;
        auto ec = c.binary ? client.write_binary(c.frame) : client.write_text(c.frame);
        ASSERT_FALSE(ec) << c.name << ": " << ec.message();
        // The valid request was sent first, so its reply has to get out before the bad frame
        // brings the connection down.
        auto first = client.read();
        EXPECT_FALSE(first.error) << c.name << ": " << first.error.message();
        EXPECT_EQ(first.text, websocket_pong) << c.name;
        // A timeout fails here, because it would mean that the connection stayed open after the
        // bad frame. A reply to the bad frame fails as well, since then no error is set.
        auto end = client.read();
        EXPECT_TRUE(is_closed(end.error)) << c.name << ": " << end.error.message() << " / " << end.text;
    }
    WsClient client(host.port());
    ASSERT_FALSE(client.handshake(bearer(token)));
    ASSERT_FALSE(client.write_text(ping));
    EXPECT_EQ(client.read().text, websocket_pong);
}

}  // namespace
}  // namespace corvo::e2e
