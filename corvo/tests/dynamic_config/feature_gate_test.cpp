// The feature-gate transport on the HTTP client: what it sends and what it makes of the reply.

#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo::feature_gating;

namespace {

struct Sent {
    std::string session;
    std::string url;
    bj::value body;
    std::expected<bj::value, std::string> reply;
};

asio::awaitable<std::expected<bj::value, std::string>> scripted(std::shared_ptr<Sent> sent,
                                                                const corvo::http::HTTPClient& client, std::string url,
                                                                bj::value body) {
    sent->session = client.context.connect_session_id;
    sent->url = std::move(url);
    sent->body = std::move(body);
    co_return sent->reply;
}

GateResult request(std::shared_ptr<Sent> sent) {
    corvo::http::ClientContext context;
    context.connect_session_id = "s-1";
    HttpFeatureGateTransport transport(corvo::http::HTTPClient(context),
                                       [sent](const corvo::http::HTTPClient& c, std::string url, bj::value body) {
                                           return scripted(sent, c, std::move(url), std::move(body));
                                       });
    FeatureGateUser user{"gate-a", "ws", "u-1", "cn", "d-1", {{"k", "v"}}};
    asio::io_context io;
    auto op = transport.request_gate_value("https://fg.example/api/v1/feature_gates/value", user);
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

TEST(FeatureGateTransport, SendsTheUserUnchangedAndKeepsTheReplyAsItCame) {
    struct Case {
        std::expected<bj::value, std::string> reply;
        GateResult expected;
    };
    const Case cases[] = {
        {bj::parse(R"({"data":true,"code":5})"), GetFeatureGateResponse{true, 5}},
        {bj::parse(R"({"data":false,"code":0,"extra":1})"), GetFeatureGateResponse{false, 0}},
        {std::unexpected(std::string("http request error: status_code 502, bad gateway")),
         std::unexpected(std::string("http request error: status_code 502, bad gateway"))},
        {bj::parse(R"({"code":0})"), std::unexpected(std::string("error decoding response body: missing field `data`"))},
    };
    for (const auto& c : cases) {
        auto sent = std::make_shared<Sent>();
        sent->reply = c.reply;
        auto got = request(sent);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->data, c.expected->data);
            EXPECT_EQ(got->code, c.expected->code);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
        EXPECT_EQ(sent->session, "s-1");
        EXPECT_EQ(sent->url, "https://fg.example/api/v1/feature_gates/value");
        EXPECT_EQ(sent->body, bj::parse(R"({"name":"gate-a","workspace_name":"ws","user":"u-1","region":"cn",
                                            "device_id":"d-1","custom":{"k":"v"}})"));
    }
}

#include "http/mock_backend.hpp"

#include "corvo/base/runtime.hpp"

TEST(FeatureGateTransport, PostsTheJsonBodyOverTheClientAndReadsTheReply) {
    corvo::http_test::MockBackend backend;
    corvo::http_test::Step ok;
    ok.chunks = {{{}, R"({"data":true,"code":0})"}};
    corvo::http_test::Step busy;
    busy.status = 500;
    busy.chunks = {{{}, R"({"code":7,"message":"busy"})"}};
    backend.script({ok, busy});

    corvo::http::HTTPClient client(corvo::http::ClientContext{}, {}, corvo::http::fixed_http_settings());
    HttpFeatureGateTransport transport(client);
    FeatureGateUser user{"gate-a", "ws", "u-1", "cn", "d-1", {}};
    auto ask = [&] {
        auto op = transport.request_gate_value(backend.url() + "/api/v1/feature_gates/value", user);
        return asio::co_spawn(corvo::base::task_runtime().executor(), std::move(op), asio::use_future).get();
    };
    auto first = ask();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->data);
    auto second = ask();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/feature_gates/value");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(bj::parse(requests[0].body).at("name"), "gate-a");
}
