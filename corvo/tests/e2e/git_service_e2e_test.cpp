// Commit messages through corvo-host: the template of the model's family, one raw chat call to the
// gateway of the boot configuration (a scripted back end on 127.0.0.1), the text streamed back.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"
#include "sealed_payload.hpp"

namespace corvo::e2e {
namespace {

std::string sse_output(const std::string& text) {
    return "event: output\ndata: " + json::serialize(json::object{{"response", text}}) + "\n\n";
}

std::string chat_reply(const std::string& event, const std::string& status, const std::string& response) {
    return R"({"message":"success","code":0,"data":{"event":")" + event + R"(","payload":{"role":"assistant","status":")" +
           status + R"(","content":{"response":")" + response + R"(","reasoning_content":null}}}})";
}

TEST(GitServiceE2E, ACommitMessageIsWrittenWithTheModelsTemplateAndStreamed) {
    const std::string raw_chat = "/api/ide/v2/llm_raw_chat";
    const std::vector<std::vector<std::string>> answers = {
        {sse_output("feat: add "), sse_output("the parser"), "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"},
        {sse_output("fix"), "event: error\ndata: {\"message\":\"quota exceeded\",\"code\":4077}\n\n"},
    };
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    http_test::MockBackend backend;
    backend.route([raw_chat, answers, served](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != raw_chat) return http_test::json_reply(404, "{}");
        return http_test::sse(answers[std::min(served->fetch_add(1), answers.size() - 1)]);
    });
    const std::string key(64, 'c');
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CORVO_PAYLOAD_SEAL_KEY", key}},
                             .boot_config = boot_record_with_gateway(backend.url())});
    json::object data{{"diff", "+int parse();"},
                      {"language", "English"},
                      {"message_id", "m-7"},
                      {"model_name", "qwen2.5"},
                      {"rules_content", "Use conventional commits."}};
    EXPECT_EQ(stream_of(host, 1, user_request("git", "generate_commit_message", data)),
              (std::vector<std::string>{chat_reply("chat", "in_progress", "feat: add "),
                                        chat_reply("chat", "in_progress", "feat: add the parser"),
                                        chat_reply("done", "completed", "feat: add the parser")}));
    // the model's error event ends the stream with its own code and message
    data["model_name"] = "tarnel_m8";
    data.erase("rules_content");
    EXPECT_EQ(stream_of(host, 2, user_request("git", "generate_commit_message", data)),
              (std::vector<std::string>{chat_reply("chat", "in_progress", "fix"),
                                        R"({"message":"quota exceeded","code":4077,"data":null})"}));

    std::vector<http_test::RecordedRequest> calls;
    for (const auto& r : backend.requests())
        if (r.target == raw_chat) calls.push_back(r);
    ASSERT_EQ(calls.size(), 2u);
    const auto outer = json::parse(calls[0].body).as_object();
    EXPECT_NE(calls[0].body.find(R"("qwen2.5")"), std::string::npos) << calls[0].body;
    EXPECT_EQ(outer.at("function"), 3) << calls[0].body;  // the git function
    // one user message: the qwen template, rendered with the diff, the language and the rules
    const auto first = opened_payload(calls[0], key);
    EXPECT_TRUE(first.starts_with(R"([{"role":"user")")) << first;
    EXPECT_NE(first.find(R"(Generate a git commit message in English for the diff below.)"), std::string::npos) << first;
    EXPECT_NE(first.find("```diff\\n+int parse();\\n```"), std::string::npos) << first;
    EXPECT_NE(first.find("Use conventional commits."), std::string::npos) << first;
    const auto second = opened_payload(calls[1], key);
    EXPECT_NE(second.find("Language of the message: English."), std::string::npos) << second;
    EXPECT_EQ(second.find("The user's rules"), std::string::npos) << second;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
