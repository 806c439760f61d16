// The "ide" service through corvo-host: the network probe against a local back end that answers,
// fails or is gone, the ranges of a document, the privacy mode and an unknown method.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <atomic>

namespace corvo::e2e {
namespace {
namespace ide_handler_e2e {

using http_test::Step;

json::object call(IpcHost& host, int id, const char* method, json::value data) {
    const std::string text = reply_of(host, id, user_request("ide", method, std::move(data)));
    json::error_code ec;
    auto value = json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return ec || !value.is_object() ? json::object{{"unparsed", text}} : value.as_object();
}

HostOptions host_on(const std::string& gateway) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(gateway)};
}

TEST(IdeHandlerE2E, NetworkDataCountsAnyHttpAnswerAsReachedAndAGoneBackEndAsDisconnected) {
    http_test::MockBackend backend;
    backend.answer(503, R"({"error":"busy"})");
    {
        IpcHost host(host_on(backend.url()));
        auto reply = call(host, 1, "get_network_data", nullptr);
        ASSERT_TRUE(reply.contains("data")) << json::serialize(reply);
        const auto& data = reply.at("data").as_object();
        EXPECT_EQ(json::serialize(data.at("error")), R"(["","",""])");
        // A busy machine may take 400 ms or more: limited then, never disconnected.
        const std::string status(data.at("status").as_string());
        EXPECT_TRUE(status == "connected" || status == "limited") << status;
        EXPECT_TRUE(data.contains("address"));
        EXPECT_EQ(data.at("lastUpdateTime").as_string().size(), 19u);
        std::size_t pings = 0;
        for (const auto& r : backend.requests())
            if (r.method == "GET" && r.target.find("api/ide/v1/ping") != std::string::npos) ++pings;
        EXPECT_EQ(pings, 3u);
    }
    {
        IpcHost host(host_on(http_test::dead_url()));
        auto reply = call(host, 1, "get_network_data", nullptr);
        ASSERT_TRUE(reply.contains("data")) << json::serialize(reply);
        const auto& data = reply.at("data").as_object();
        EXPECT_EQ(data.at("status").as_string(), "disconnected");
        EXPECT_EQ(data.at("latency").as_int64(), 0);
        for (const auto& e : data.at("error").as_array()) EXPECT_FALSE(e.as_string().empty());
    }
}

// One ping that never gets an answer is cut off after 10 s and counted as 10 s.
TEST(IdeHandlerE2E, APingWithoutAnswerTimesOutAndLimitsTheConnection) {
    http_test::MockBackend backend;
    std::atomic<int> pings{0};
    backend.route([&pings](const http_test::RecordedRequest&) -> std::optional<Step> {
        if (pings++ == 0) return Step{.mode = Step::Mode::no_head};
        return http_test::json_reply(200, "{}");
    });
    IpcHost host(host_on(backend.url()));
    // The reply comes after the 10 s limit: read it with a wider bound than a plain call's.
    ASSERT_TRUE(host.send(json::serialize(rpc_call(1, "request", user_request("ide", "get_network_data", nullptr)))));
    auto line = host.child().read_line_until(
        [](const std::string& text) {
            json::error_code ec;
            auto v = json::parse(text, ec);
            return !ec && v.is_object() && v.as_object().contains("id") && v.at("id") == 1;
        },
        std::chrono::milliseconds(30000));
    ASSERT_TRUE(line) << host.child().stderr_text();
    auto reply = json::parse(*line).at("result").at("params");
    ASSERT_TRUE(reply.as_object().contains("data")) << *line;
    const auto& data = reply.at("data").as_object();
    EXPECT_EQ(data.at("status").as_string(), "limited");
    EXPECT_GE(data.at("latency").as_int64(), 3333);
    std::vector<std::string> errors;
    for (const auto& e : data.at("error").as_array()) errors.emplace_back(e.as_string());
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Request timeout"), 1) << json::serialize(data);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 2) << json::serialize(data);
}

TEST(IdeHandlerE2E, RangesPrivacyAndUnknownMethod) {
    IpcHost host;
    json::object position{{"line", 1}, {"character", 6}};
    json::object selection{{"start", position}, {"end", position}, {"active", position}, {"anchor", position},
                           {"is_empty", true}, {"text", ""}, {"is_single_line", true}};
    json::object document{{"language_id", "typescript"}, {"uri", "file:///w/a.ts"}, {"selection", selection},
                          {"text", "@dec\nclass Foo {\n  run() { return 1; }\n}\n"}, {"scheme", "file"}};
    EXPECT_EQ(json::serialize(call(host, 1, "get_class_ranges", document)),
              R"({"message":"success","code":0,"data":[{"range":{"start":{"line":0,"character":0},)"
              R"("end":{"line":3,"character":1},"is_empty":false,"is_single_line":false},"uri":"file:///w/a.ts",)"
              R"("version":0,"text":"","identifier":"Foo","node_type":"class_declaration","start_index":0,"end_index":40}]})");
    document["selection"].as_object()["start"] = json::object{{"line", 2}, {"character", 12}};
    document["selection"].as_object()["end"] = json::object{{"line", 2}, {"character", 13}};
    auto functions = call(host, 2, "get_function_ranges", document);
    ASSERT_TRUE(functions.at("data").is_array()) << json::serialize(functions);
    ASSERT_EQ(functions.at("data").as_array().size(), 1u) << json::serialize(functions);
    EXPECT_EQ(functions.at("data").at(0).at("identifier").as_string(), "run");
    EXPECT_EQ(functions.at("data").at(0).at("text").as_string(), "");

    document.erase("scheme");
    EXPECT_EQ(json::serialize(call(host, 3, "get_class_ranges", document)), R"({"message":"success","code":0,"data":false})");
    EXPECT_EQ(json::serialize(call(host, 4, "set_app_privacy_policy", json::object{{"mode", "on"}})),
              R"({"message":"success","code":0,"data":true})");
    EXPECT_EQ(json::serialize(call(host, 5, "set_app_privacy_policy", json::object{{"mode", "On"}})),
              R"({"message":"success","code":0,"data":false})");
    EXPECT_EQ(json::serialize(call(host, 6, "get_Class_ranges", nullptr)),
              R"({"message":"unknown method get_Class_ranges","code":1010003,"data":null})");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(host.child().stderr_text().find("[IDEHandler] unknown method: get_Class_ranges"), std::string::npos);
}

}  // namespace ide_handler_e2e
}  // namespace
}  // namespace corvo::e2e
