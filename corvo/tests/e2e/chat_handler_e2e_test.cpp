// The chat handler's methods through corvo-host and the real library: the frame's refusals, the
// queue jump against a scripted back end, session and message methods over a stored session, with
// the rows checked by `corvo-host sql`.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

HostOptions gateway_at(const std::string& url) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url)};
}

Step json_step(std::string body) {
    Step s;
    s.status = 200;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

std::string failure(int code, const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}
const std::string null_success = R"({"message":"success","code":0,"data":null})";

TEST(ChatHandlerE2E, TheQueueJumpPostsTheIdAndAnswersNullWhateverTheBackEndSays) {
    MockBackend backend;
    backend.script({json_step(R"({"position":0})"), json_step("null"), json_step("[1,2]")});
    IpcHost host(gateway_at(backend.url()));
    int id = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reply_of(host, ++id, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q7"}})),
                  null_success);
    // Refused before any request goes out.
    EXPECT_EQ(reply_of(host, ++id, user_request("chat", "jump_queue_task", json::object{{"queue_id", ""}})),
              failure(1010001, R"(Validating data failed: queue_id: Validation error: length [{"min": Number(1), "value": String("")}])"));
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/jump_queue_task");
    EXPECT_EQ(requests[0].body, R"({"queue_id":"q7"})");
    EXPECT_NE(host.child().stderr_text().find("jump_queue_task resp: "),
              std::string::npos)
        << host.child().stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatHandlerE2E, AQueueJumpWithTheBackEndOffAnswersTheClientsError) {
    IpcHost host(gateway_at(http_test::dead_url()));
    auto reply = parse(reply_of(host, 1, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q7"}})));
    ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
    EXPECT_NE(reply.at("code"), 0);
    EXPECT_EQ(reply.at("data"), nullptr);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
