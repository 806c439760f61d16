// The v3 model client against a scripted model gateway: the project's event-stream transport to a
// mock server on 127.0.0.1, read through the client's stream.
#include "domain/adapter/model_event_stream.hpp"
#include "http/mock_backend.hpp"
#include "support.hpp"
#include "support/model_service_fakes.hpp"

#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/parse.hpp>

#include <mutex>

namespace {

using namespace corvo;
using namespace corvo::agent_v3::llm_provider;
using corvo::v3_llm_test::run;
namespace fl = framework::llm;
namespace ev = framework::llm::llm_stream_event;
namespace le = framework::core::llm_error;
namespace bj = boost::json;
using http_test::MockBackend;
using http_test::sse;

std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// The model service's raw chat as an event stream from the mock; the arguments are kept.
class GatewayModelService final : public corvo::testing::UnusedModelService {
public:
    explicit GatewayModelService(std::string base) {
        http::LlmApiPaths paths;
        paths.base_url = base;
        paths.dcdn_base_url = base;
        paths.app_id = "app-1";
        http::ClientContext context;
        context.user_info.token = "tok";
        http::HTTPTimeoutConfig t;
        t.http_response_header_timeout = 10;
        t.http_sse_stream_timeout = 30;
        client_ = std::make_shared<http::HTTPClient>(context, paths, http::fixed_http_settings(false, t));
        client_->transport = http::plain_transport(std::make_shared<http::PlainClientCache>(
            base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
    }

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                              model::LlmRawChatArgs args) override {
        bj::object body;
        body["messages"] = json::encode(args.messages);
        if (args.tools) body["tools"] = json::encode(*args.tools);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(args));
        }
        http::StreamBody stream_body{[body](std::uint32_t, const std::optional<std::string>&) { return bj::value(body); }};
        auto events = http::spawn_event_stream(client_, "POST", "/v3/raw_chat", std::move(stream_body));
        adapter::LLMEventStream stream = std::make_unique<adapter::ModelEventStream>(std::move(events));
        co_return stream;
    }

    std::vector<model::LlmRawChatArgs> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::shared_ptr<http::HTTPClient> client_;
    mutable std::mutex mutex_;
    std::vector<model::LlmRawChatArgs> calls_;
};

struct Reply {
    std::vector<fl::LLMStreamEvent> events;
    std::optional<framework::core::LLMError> error;
};

boost::asio::awaitable<Reply> converse(LLMRawChatLanguageModel& client, std::vector<framework::Message> messages,
                                   LLMRunConfig config) {
    Reply reply;
    auto opened = co_await client.stream_with_config(messages, std::move(config));
    if (!opened) {
        reply.error = opened.error();
        co_return reply;
    }
    std::unique_ptr<fl::ReplyStream> stream = std::move(*opened);
    while (auto item = co_await stream->next()) {
        if (!*item) {
            reply.error = item->error();
            break;
        }
        reply.events.push_back(std::move(**item));
    }
    co_return reply;
}

struct Fixture {
    MockBackend backend;
    std::shared_ptr<GatewayModelService> models = std::make_shared<GatewayModelService>(backend.url());
    std::uint64_t timeout_seconds = 1200;

    LLMRawChatLanguageModel client() {
        RawChatModelPorts ports;
        ports.timeouts = [this](const chat::AgentContext&) -> boost::asio::awaitable<http::HTTPTimeoutConfig> {
            http::HTTPTimeoutConfig t;
            t.http_upstream_call_timeout = timeout_seconds;
            co_return t;
        };
        ports.text_mode = [this](const LLMRunConfig& config) -> std::shared_ptr<TextModeStep> {
            plan::ModelRepairScope scope;
            scope.models = models;
            scope.model = config.model;
            scope.agent_type = config.agent_type;
            return std::make_shared<plan::TextModeToolCallStep>(std::move(scope));
        };
        return LLMRawChatLanguageModel(models, std::move(ports));
    }

    static LLMRunConfig user_model(bool native) {
        LLMRunConfig config;
        config.model.is_preset = false;
        config.model.config_name = "my-model";
        config.enable_native_function_call = native;
        return config;
    }
};

const std::string done = event("done", R"({"finish_reason":"stop"})");

TEST(RawChatClient, TextReasoningAndNativeCallsOfSeveralIndices) {
    Fixture f;
    f.backend.script({sse({
        event("output", R"({"response":"","reasoning_content":"thinking"})"),
        event("output", R"({"response":"Let me look."})"),
        event("output", R"({"response":"","tool_calls":[{"index":0,"id":"m0","type":"function","function_call":{"name":"Read","arguments":"{\"path\":"}}]})"),
        event("output", R"({"response":"","tool_calls":[{"index":1,"id":"m1","type":"function","function_call":{"name":"RunCommand","arguments":"{\"command\":\"echo hi\"}"}}]})"),
        event("output", R"({"response":"","tool_calls":[{"index":0,"id":"","type":"","function_call":{"name":"","arguments":"\"a.txt\"}"}}]})"),
        event("token_usage", R"({"name":"token_usage","prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"),
        done,
    })});
    LLMRawChatLanguageModel client = f.client();
    LLMRunConfig config = Fixture::user_model(true);
    framework::tool::ToolDefinition read_tool;
    read_tool.name = "Read";
    read_tool.description = "reads";
    read_tool.parameters = bj::parse(R"({"type":"object"})");
    config.tools = std::vector{read_tool};
    const Reply reply = run(converse(client, {framework::Message::human("look at a.txt")}, config));
    ASSERT_FALSE(reply.error) << reply.error->text();

    std::vector<framework::ToolCall> calls;
    std::string text;
    std::optional<std::string> reasoning;
    for (const auto& e : reply.events) {
        if (const auto* c = std::get_if<ev::ToolCall>(&e)) fl::place_tool_call(calls, c->tool_call);
        if (const auto* t = std::get_if<ev::Text>(&e)) {
            text = t->content.str();
            reasoning = t->reasoning;
        }
    }
    EXPECT_EQ(text, "Let me look.");
    EXPECT_EQ(reasoning, std::optional<std::string>("thinking"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function.name, "Read");
    EXPECT_EQ(calls[0].function.arguments, bj::parse(R"({"path":"a.txt"})"));
    EXPECT_EQ(calls[1].function.arguments, bj::parse(R"({"command":"echo hi"})"));
    EXPECT_TRUE(calls[0].id.starts_with("call_"));
    const auto& finish = std::get<ev::Finish>(reply.events.back());
    ASSERT_TRUE(finish.usage);
    EXPECT_EQ(finish.usage->completion_tokens, 5u);

    // The request went out with the tools and the cache marks.
    ASSERT_EQ(f.backend.requests().size(), 1u);
    const bj::value body = bj::parse(f.backend.requests()[0].body);
    EXPECT_EQ(body.at("tools").as_array().size(), 1u);
    EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "Read");
    EXPECT_EQ(f.models->calls().at(0).chat_process_version, std::optional<std::string>("v3"));
}

TEST(RawChatClient, SilenceBeyondTheLoweredTimeOutIsStreamTimeout) {
    Fixture f;
    f.timeout_seconds = 1;
    f.backend.script({sse({event("output", R"({"response":"partial"})")}, http_test::Step::End::stall)});
    LLMRawChatLanguageModel client = f.client();
    const Reply reply = run(converse(client, {framework::Message::human("q")}, Fixture::user_model(true)));
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->text(), "LLMRawChat error: code: 993");
    EXPECT_EQ(std::get<le::LLMRawChatError>(*reply.error).message, "stream timeout");
    EXPECT_EQ(reply.events.size(), 1u);
}

TEST(RawChatClient, ContentSecurityErrorEvent) {
    Fixture f;
    f.backend.script({sse({event("error", R"({"message":"sensitive","code":4410})"), done})});
    LLMRawChatLanguageModel client = f.client();
    const Reply reply = run(converse(client, {framework::Message::human("q")}, Fixture::user_model(true)));
    ASSERT_TRUE(reply.error);
    const auto* blocked = std::get_if<le::ContentSecurityBlocked>(&*reply.error);
    ASSERT_NE(blocked, nullptr) << reply.error->text();
    EXPECT_EQ(blocked->rule_name, "content_security");
    EXPECT_EQ(blocked->message, "sensitive");
}

TEST(RawChatClient, TextModeBadJsonAtDoneIsRepairJsonErrorToFix) {
    Fixture f;
    // The reply, and then the model's answer to the repair request: still not JSON.
    f.backend.script({sse({event("output", R"({"response":"{\"assistant\": \"x\", \"toolcall\": [1,"})"),
                           done}),
                      sse({event("output", R"({"response":"sorry"})"), done})});
    LLMRawChatLanguageModel client = f.client();
    const Reply reply = run(converse(client, {framework::Message::human("q")}, Fixture::user_model(false)));
    ASSERT_TRUE(reply.error);
    const auto* repair = std::get_if<le::RepairJSONError>(&*reply.error);
    ASSERT_NE(repair, nullptr) << reply.error->text();
    EXPECT_TRUE(repair->should_fix);
    EXPECT_EQ(f.models->calls().size(), 2u);  // the repair was asked of the model once
}

TEST(RawChatClient, GenerateCollectsAndTheBridgeRefusesAnotherConfig) {
    Fixture f;
    f.backend.script({sse({event("output", R"({"response":"Hello"})"), done})});
    auto backend = std::make_shared<LLMRawChatLanguageModel>(f.client());
    std::shared_ptr<fl::LLM> llm = fl::make_llm(backend);
    const std::vector<framework::Message> messages = {framework::Message::human("q")};
    auto generated = run(llm->generate_with_config(messages, std::any(Fixture::user_model(true))));
    ASSERT_TRUE(generated) << generated.error().text();
    EXPECT_EQ(generated->generation, "Hello");
    auto refused = run(llm->generate_with_config(messages, std::any(fl::LLMRunConfig())));
    ASSERT_FALSE(refused);
    const auto* invalid = std::get_if<le::InvalidRunConfig>(&refused.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_TRUE(invalid->value.starts_with("llm llm_raw_chat expect config ")) << invalid->value;
    EXPECT_NE(invalid->value.find("LLMRunConfig"), std::string::npos);
}

}  // namespace
