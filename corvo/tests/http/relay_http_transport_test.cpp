// The relay's HTTP fallback calls over a scripted client: GetPending's answers and failures, the
// batching of SubmitMessage, and its retries with a doubling pause.
#include "infrastructure/relay_tunnel/relay_http_transport.hpp"

#include "corvo/base/runtime.hpp"
#include "support.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

namespace corvo::relay {
namespace {

using corvo::test_support::run;

struct ClientScript {
    std::mutex m;
    std::deque<HttpClientResponse> answers;  // then 200 {"results":[]}
    std::vector<HttpClientRequest> requests;
    std::vector<std::chrono::nanoseconds> pauses;
};

class ScriptedClient final : public HttpClient {
public:
    explicit ScriptedClient(std::shared_ptr<ClientScript> script) : script_(std::move(script)) {}
    boost::asio::awaitable<std::expected<HttpClientResponse, std::string>> execute(HttpClientRequest request) override {
        std::lock_guard lock(script_->m);
        script_->requests.push_back(std::move(request));
        if (script_->answers.empty()) co_return HttpClientResponse{200, R"({"results":[]})"};
        auto answer = script_->answers.front();
        script_->answers.pop_front();
        co_return answer;
    }

private:
    std::shared_ptr<ClientScript> script_;
};

HttpTransport transport(std::shared_ptr<ClientScript> script, std::uint32_t retries = 5) {
    HttpFallbackConfig config;
    config.tunnel_id = "t1";
    config.base_url = "http://relay";
    config.headers = {{"x-ide-token", "tok"}};
    config.max_send_retries = retries;
    return HttpTransport(config, std::make_unique<ScriptedClient>(script),
                         [script](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
                             std::lock_guard lock(script->m);
                             script->pauses.push_back(d);
                             co_return;
                         });
}

TEST(RelayHttpTransport, TheSixthDeltaFlushesAndAnythingElseFlushesAtOnce) {
    auto script = std::make_shared<ClientScript>();
    auto http = transport(script);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(run(http.send("{\"d\":" + std::to_string(i) + "}", true)));
    EXPECT_TRUE(script->requests.empty());
    ASSERT_TRUE(run(http.send(R"({"d":6})", true)));
    ASSERT_EQ(script->requests.size(), 1u);
    const auto& submit = script->requests[0];
    EXPECT_EQ(submit.method, "POST");
    EXPECT_EQ(submit.url, "http://relay/custom_model/tunnel/t1/messages");
    EXPECT_EQ(submit.body, std::optional<std::string>(R"({"messages":[{"d":1},{"d":2},{"d":3},{"d":4},{"d":5},{"d":6}]})"));
    EXPECT_EQ(submit.headers, (std::vector<std::pair<std::string, std::string>>{{"x-ide-token", "tok"},
                                                                              {"Content-Type", "application/json"}}));
    ASSERT_TRUE(run(http.send(R"({"d":7})", true)));
    ASSERT_TRUE(run(http.send(R"({"end":1})", false)));
    ASSERT_EQ(script->requests.size(), 2u);
    EXPECT_EQ(script->requests[1].body, std::optional<std::string>(R"({"messages":[{"d":7},{"end":1}]})"));
    // Nothing queued: no call.
    ASSERT_TRUE(run(http.flush()));
    EXPECT_EQ(script->requests.size(), 2u);
}

TEST(RelayHttpTransport, AFailingSubmitIsRetriedWithADoublingPauseThenDropped) {
    http_test::LogCapture logs;
    auto script = std::make_shared<ClientScript>();
    for (int i = 0; i < 5; ++i) script->answers.push_back({500, "down"});
    auto http = transport(script);
    auto failed = run(http.send("{}", false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "HTTP response error: 500 SubmitMessage failed with status 500");
    EXPECT_EQ(script->requests.size(), 5u);
    EXPECT_EQ(script->pauses, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                                     std::chrono::milliseconds(400), std::chrono::milliseconds(800)}));
    EXPECT_TRUE(logs.contains("[CustomModelProxy] SubmitMessage failed (attempt 4/5), retrying in 800ms: "));
    EXPECT_TRUE(logs.contains("[CustomModelProxy] SubmitMessage failed after 5 attempts: "));
    // The batch is gone: the next flush has nothing to send.
    ASSERT_TRUE(run(http.flush()));
    EXPECT_EQ(script->requests.size(), 5u);

    // An answer with an error text, or one that does not decode, is a failure too; one retry at most.
    script->answers = {{200, R"({"results":[],"error":"full"})"}, {200, "nope"}};
    auto once = transport(script, 1);
    auto refused = run(once.send("{}", false));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("SubmitMessage failed with error: full"), std::string::npos) << refused.error();
    auto garbled = run(once.send("{}", false));
    ASSERT_FALSE(garbled);
    EXPECT_NE(garbled.error().find("Failed to parse SubmitMessage response: "), std::string::npos) << garbled.error();
}

TEST(RelayHttpTransport, GetPendingAnswersAndFailures) {
    auto script = std::make_shared<ClientScript>();
    script->answers = {
        {200, R"({"requests":[{"id":"r1","method":"sse.cancel","params":{"target_id":"s"},"status":"p","created_at":1}],"error":""})"},
        {503, "busy"},
        {200, R"({"requests":[],"error":"no tunnel"})"},
        {200, "[]"},
    };
    auto http = transport(script);
    auto pending = run(http.get_pending());
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(script->requests[0].method, "GET");
    EXPECT_EQ(script->requests[0].url, "http://relay/custom_model/tunnel/t1/pending");
    EXPECT_FALSE(script->requests[0].body);
    ASSERT_EQ(pending->requests.response.requests.size(), 1u);
    EXPECT_EQ(pending->requests.response.requests[0].id, "r1");
    EXPECT_EQ(pending->requests.params_texts[0], R"({"target_id":"s"})");
    auto busy = run(http.get_pending());
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().find("GetPending failed with status 503"), std::string::npos) << busy.error();
    auto refused = run(http.get_pending());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("GetPending failed with error: no tunnel"), std::string::npos) << refused.error();
    auto garbled = run(http.get_pending());
    ASSERT_FALSE(garbled);
    EXPECT_NE(garbled.error().find("Failed to parse GetPending response: "), std::string::npos) << garbled.error();
}

}  // namespace
}  // namespace corvo::relay
