// The model service against the mock gateway, over a real encrypted agent database: raw chat
// requests and the summaries of their streams.

#include "gateway_fixture.hpp"

#include "../http/support.hpp"

#include "corvo/base/encoding.hpp"

#include <boost/json/parse.hpp>

#include <regex>

namespace corvo::model {
namespace {

TEST_F(GatewayModelService, RawChatSendsTheSealedRequestWithItsPromptMetaAndReportsSuccess) {
    auto context = context_with_history();
    backend.script({http_test::sse({event("output", R"({"response":"hi"})"),
                                    event("token_usage", R"({"name":"u","prompt_tokens":10,"completion_tokens":2,"total_tokens":12})"),
                                    event("done", R"({"finish_reason":"stop"})")})});
    auto stream = start(context, summary_call());
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{"output", "other", "done"}));
    EXPECT_EQ(summaries(), std::vector<std::string>{"success/0"});

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.target, "/api/ide/v2/llm_raw_chat");
    auto pin = sent.header("X-Request-Pin");
    ASSERT_TRUE(pin);
    EXPECT_TRUE(std::regex_match(*pin, std::regex("[0-9a-f]{16}"))) << *pin;
    EXPECT_EQ(sent.header("X-App-Function"), "chat");
    EXPECT_EQ(sent.header("X-Ide-Function"), "chat");

    auto body = bj::parse(sent.body).as_object();
    EXPECT_EQ(body.at("messages"), bj::array());
    EXPECT_EQ(body.at("model_name"), "gpt");
    EXPECT_EQ(body.at("session_id"), "um-1");
    EXPECT_EQ(body.at("conversation_id"), bj::value(context.chat_session_id.value()));
    EXPECT_EQ(body.at("metadata").at("from"), "summary");
    EXPECT_EQ(body.at("metadata").at("agent_type"), "chat");
    std::array<unsigned char, 8> pin_bytes{};
    auto raw_pin = *base::from_hex(*pin);
    std::copy(raw_pin.begin(), raw_pin.end(), pin_bytes.begin());
    auto opened = util::open_payload(base64_decode(body.at("message").as_string()), seal_key, pin_bytes,
                                     std::stoull(*sent.header("X-Requested-At")));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, R"([{"role":"user","content":[{"type":"text","text":"hello","image_url":null,"cache_control":null}],)"
                       R"("name":null,"tool_call_id":null,"tool_calls":null,"extra_info":null}])");

    auto meta = bj::parse(body.at("extra_info").as_string()).as_object();
    EXPECT_EQ(meta.at("usage"), "Summary");
    const auto& recalled = meta.at("recalled_contexts").as_object();
    EXPECT_EQ(recalled.at("visible_session_ids").as_array().size(), 2u);
    EXPECT_EQ(recalled.at("background_commands").at(0).at("command_id"), "c1");
    EXPECT_EQ(meta.at("todo_list_context").at("todo_list").at("todos").at(0).at("content"), "write tests");
    EXPECT_EQ(todos->agent_kinds, std::vector<agent_v3::AgentType>{agent_v3::AgentType::chat});
    EXPECT_EQ(todos->agent_run_id, "run-1");
}

TEST_F(GatewayModelService, StreamSummariesForErrorAbortAndDrop) {
    auto context = context_with_history();

    backend.script({http_test::sse({event("error", R"({"message":"busy","code":4001})")})});
    auto errored = start(context, summary_call());
    ASSERT_TRUE(errored);
    EXPECT_EQ(drain(*errored), std::vector<std::string>{"error"});
    EXPECT_EQ(summaries(), std::vector<std::string>{"server_returned_error/4001"});

    // the body ends before a final event: the stream fails and ends
    backend.script({http_test::sse({event("output", R"({"response":"a"})")}, Step::End::abort)});
    auto aborted = start(context, summary_call());
    ASSERT_TRUE(aborted);
    EXPECT_EQ(drain(*aborted), (std::vector<std::string>{"output", "failure"}));
    EXPECT_EQ(summaries().back(), "handshake_error/-1");

    // the caller drops the stream while the gateway still sends
    backend.script({http_test::sse({event("output", R"({"response":"a"})")}, Step::End::stall)});
    auto dropped = start(context, summary_call());
    ASSERT_TRUE(dropped);
    auto first = http_test::run(dropped->next());
    ASSERT_TRUE(first && *first);
    dropped.reset();
    EXPECT_EQ(summaries().back(), "client_aborted/-1");
    EXPECT_EQ(summaries().size(), 3u);
    EXPECT_EQ(backend.wait_for_disconnects(1), 1u);
}

TEST_F(GatewayModelService, AnUnsealableRequestFailsBeforeAnythingIsSent) {
    make_service("");
    http_test::LogCapture log;
    auto context = context_with_history();
    auto started = http_test::run(model_service->llm_raw_chat(context, gateway_model(), summary_call()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().remote.code, 1000000);
    EXPECT_EQ(model_call_error_text(started.error()),
              "llm remote error: http request error: Failed to masticate vegetables: the payload sealing key is not set");
    auto text = log.text();
    auto at = text.find("[ModelService] llm_raw_chat error: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("[ModelService] llm_raw_chat error: ", at + 1), std::string::npos);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(summaries().empty());
}

// A user-configured model without a provider fails as before, but without reading the todo list
// and the rest that only its request would carry; a gateway model without one still reads them.
TEST_F(GatewayModelService, ACallRefusedAtOnceReadsNothingForItsRequest) {
    auto context = context_with_history();
    CustomModel custom = gateway_model();
    custom.use_remote_service = false;
    custom.provider.reset();
    http_test::LogCapture log;
    auto refused = http_test::run(model_service->llm_raw_chat(context, custom, summary_call()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().remote.code, 1000000);
    EXPECT_EQ(model_call_error_text(refused.error()),
              "llm remote error: http request error: the custom model has no provider");
    EXPECT_NE(log.text().find("[ModelService] llm_raw_chat error: "), std::string::npos);
    EXPECT_FALSE(todos->agent_run_id);
    EXPECT_TRUE(backend.requests().empty());

    CustomModel remote = gateway_model();
    remote.provider.reset();
    backend.script({http_test::sse({event("done", R"({"finish_reason":"stop"})")})});
    auto started = http_test::run(model_service->llm_raw_chat(context, remote, summary_call()));
    ASSERT_TRUE(started) << model_call_error_text(started.error());
    EXPECT_EQ(todos->agent_run_id, "run-1");
    EXPECT_EQ(drain(**started), std::vector<std::string>{"done"});
    EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace corvo::model
