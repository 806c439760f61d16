// The feature-gate requester on the back-end client: the exact body it posts to the URL it is
// given, and what it makes of each reply.

#include "http/mock_backend.hpp"
#include "http/support.hpp"

#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"

#include <gtest/gtest.h>

namespace corvo::feature_gating {
namespace {

using http_test::json_reply;
using http_test::MockBackend;

feature_gate::RequestOutcome ask(HttpFeatureGateTransport& transport, std::string url,
                                 feature_gate::FeatureGateUser user) {
    return http_test::run(transport.request(std::move(url), std::move(user)));
}

TEST(FeatureGateTransport, PostsTheUserToTheGivenUrlAndKeepsTheReplyAsItCame) {
    MockBackend backend;
    http::ClientContext context;
    context.connect_session_id = "s-1";
    HttpFeatureGateTransport transport(http::HTTPClient(context, {}, http::fixed_http_settings()));
    struct Case {
        const char* name;
        int status;
        std::string reply;
        std::optional<feature_gate::GetFeatureGateResponse> value;  // or the failure's text below
        std::string failure;
    };
    const Case cases[] = {
        {"on", 200, R"({"code":0,"data":true})", feature_gate::GetFeatureGateResponse{0, true}, ""},
        {"a code is not judged", 200, R"({"data":true,"code":5,"extra":"x"})", feature_gate::GetFeatureGateResponse{5, true}, ""},
        {"off", 200, R"({"code":0,"data":false})", feature_gate::GetFeatureGateResponse{0, false}, ""},
        {"no value", 200, R"({"code":0})", std::nullopt, "missing field `data`"},
        {"refused", 500, R"({"code":7,"message":"busy"})", std::nullopt, "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script({json_reply(c.status, c.reply)});
        auto got = ask(transport, backend.url() + "/api/v1/feature_gates/value",
                       {"gate-a", "ws", "u-1", "cn", "d-1", {{"scope", "s"}, {"is_internal", "0"}}});
        if (c.value) {
            const auto* reply = std::get_if<feature_gate::GetFeatureGateResponse>(&got);
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(reply->code, c.value->code);
            EXPECT_EQ(reply->data, c.value->data);
        } else {
            const auto* text = std::get_if<std::string>(&got);
            ASSERT_NE(text, nullptr);
            EXPECT_NE(text->find(c.failure), std::string::npos) << *text;
        }
        const auto sent = backend.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/v1/feature_gates/value");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.body, R"({"name":"gate-a","workspace_name":"ws","user":"u-1","region":"cn","device_id":"d-1",)"
                             R"("custom":{"is_internal":"0","scope":"s"}})");
    }

    // Empty settings are sent as empty texts and an empty object; a base ending in "/" is not
    // joined to the path, so the URL goes out as it came.
    backend.script({json_reply(200, R"({"code":0,"data":true})")});
    (void)ask(transport, backend.url() + "//api/v1/feature_gates/value", {});
    EXPECT_EQ(backend.requests().back().target, "//api/v1/feature_gates/value");
    EXPECT_EQ(backend.requests().back().body,
              R"({"name":"","workspace_name":"","user":"","region":"","device_id":"","custom":{}})");

    EXPECT_FALSE(transport.reaches("/api/v1/feature_gates/value"));  // no gate service configured
    EXPECT_TRUE(transport.reaches("http://gates/api/v1/feature_gates/value"));
}

}  // namespace
}  // namespace corvo::feature_gating
