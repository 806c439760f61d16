// Both roads of the raw chat: the sealed gateway request (body, headers, failures) against the
// mock back end, and the direct road of a user-configured model (the rendered messages from the
// gateway, the model-client request, the mapping of its chunks).

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_record_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <regex>

namespace corvo::adapter {
namespace {

namespace bj = boost::json;
using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

std::string event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

Step raw_chat_roads_json_reply(std::string body) {
    Step s;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// Seals nothing: the text as it is, a fixed pin and time.
class PlainSealer final : public MessageSealer {
public:
    std::expected<util::SealedPayload, std::string> seal(std::string_view text) const override {
        if (fail) return std::unexpected(std::string("no key"));
        return util::SealedPayload{std::string(text), {1, 2, 3, 4, 5, 6, 7, 0xab}, 42};
    }
    bool fail = false;
};

class ScriptedChunks final : public llm_client::ChunkStream {
public:
    explicit ScriptedChunks(std::deque<llm_client::ChunkItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<llm_client::ChunkItem>> next() override {
        if (items_.empty()) co_return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<llm_client::ChunkItem> items_;
};

// The model client as the direct road sees it: records what it was asked and answers from a script.
struct FakeModelClient {
    std::optional<llm_client::LLMClient> client;
    std::optional<llm_client::LLMClientRequest> request;
    std::deque<llm_client::ChunkItem> chunks;
    std::optional<llm_client::LLMClientError> fail;

    ModelClientChat chat() {
        return [this](llm_client::LLMClient c, llm_client::LLMClientRequest r, llm_client::MetricsCallback,
                      std::optional<base::CancellationToken>)
                   -> boost::asio::awaitable<
                       std::expected<std::unique_ptr<llm_client::ChunkStream>, llm_client::LLMClientError>> {
            client = std::move(c);
            request = std::move(r);
            if (fail) co_return std::unexpected(*fail);
            co_return std::make_unique<ScriptedChunks>(std::move(chunks));
        };
    }
};

class RawChatRoads : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KESTO_APP_VERSION");
        ::unsetenv("DISABLE_QUELLON_PROMPT");
    }
    void TearDown() override {
        ::unsetenv("KESTO_APP_VERSION");
        ::unsetenv("DISABLE_QUELLON_PROMPT");
    }

    GatewayLLMAdapter adapter() {
        return GatewayLLMAdapter(http_test::gateway_clients(backend.url()), sealer,
                                 [](std::string_view t) { return std::expected<std::string, std::string>(std::string(t)); },
                                 model_client.chat());
    }

    static LLMRawChatRequest request() {
        LLMRawChatRequest r;
        r.model_name = "m";
        r.config_name = "cfg";
        r.function = model::RawChatFunction::chat;
        history_v2::LLMRawChatMessage hello;
        hello.role = "user";
        hello.content.push_back(
            history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, "hello", {}, {}});
        r.messages.push_back(std::move(hello));
        return r;
    }

    static std::vector<std::string> drain(LLMEventSource& stream) {
        std::vector<std::string> out;
        for (;;) {
            auto item = http_test::run(stream.next());
            if (!item) return out;
            if (!*item) {
                out.push_back("failure " + std::to_string((*item).error().code) + " " + (*item).error().message);
                continue;
            }
            out.push_back(std::visit(
                [](const auto& e) -> std::string {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (boost::describe::has_describe_members<E>::value)
                        return std::to_string(LLMStreamEvent(e).index()) + " " + json::to_json_text(e);
                    return std::to_string(LLMStreamEvent(e).index());
                },
                **item));
        }
    }

    MockBackend backend;
    std::shared_ptr<PlainSealer> sealer = std::make_shared<PlainSealer>();
    FakeModelClient model_client;
    chat::AgentContext context;
};

TEST_F(RawChatRoads, GatewayRoadSendsTheSealedListWithItsHeaders) {
    ::setenv("KESTO_APP_VERSION", "1.2.3", 1);
    ::setenv("DISABLE_QUELLON_PROMPT", "1", 1);
    backend.script({http_test::sse({event("output", R"({"response":"hi"})"), event("done", R"({"finish_reason":"stop"})")})});
    model::CustomModel model;
    model.use_remote_service = true;
    auto a = adapter();
    auto started = http_test::run(a.llm_raw_chat(context, model, request(), "parent-1", std::nullopt));
    ASSERT_TRUE(started);
    EXPECT_EQ(drain(**started), (std::vector<std::string>{R"(2 {"response":"hi"})", R"(8 {"finish_reason":"stop"})"}));

    auto sent = backend.requests().at(0);
    EXPECT_EQ(sent.target, "/api/ide/v2/llm_raw_chat");
    EXPECT_EQ(sent.header("X-Request-Pin"), "01020304050607ab");
    EXPECT_EQ(sent.header("X-Requested-At"), "42");
    EXPECT_EQ(sent.header("X-App-Function"), "chat");
    EXPECT_EQ(sent.header("X-Ide-Function"), "chat");
    EXPECT_EQ(sent.header("x-flow-traceparent"), "04--parent-1-01");
    EXPECT_EQ(sent.header("x-ide-version"), "1.2.3");
    EXPECT_EQ(sent.header("x-ide-version-type"), "");
    EXPECT_EQ(sent.header("x-agent-debug-mode"), "1");

    auto body = bj::parse(sent.body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model_name", "config_name", "config_source", "messages", "tools",
                                              "session_id", "conversation_id", "message", "is_custom_model",
                                              "provider", "function", "request_type", "chat_mode", "user_input",
                                              "metadata", "queue_id", "request_seq", "mode_type", "extra_info"}));
    EXPECT_EQ(body.at("messages"), bj::array());
    EXPECT_EQ(body.at("function"), 1);
    EXPECT_EQ(body.at("tools"), nullptr);
    auto opened = base::base64_decode(body.at("message").as_string());
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), json::to_json_text(request().messages));
}

TEST_F(RawChatRoads, GatewayRoadHeaderSwitches) {
    struct Case {
        const char* debug;  // DISABLE_QUELLON_PROMPT, or null for unset
        bool debug_header;
    } cases[] = {{nullptr, false}, {"0", false}, {"true", false}, {" 1", false}, {"1", true}};
    model::CustomModel model;
    model.use_remote_service = true;
    for (const auto& c : cases) {
        if (c.debug) ::setenv("DISABLE_QUELLON_PROMPT", c.debug, 1);
        else ::unsetenv("DISABLE_QUELLON_PROMPT");
        backend.script({http_test::sse({event("done", R"({"finish_reason":"stop"})")})});
        auto a = adapter();
        auto r = request();
        r.messages.clear();
        r.function = model::RawChatFunction::builder_v3;
        auto started = http_test::run(a.llm_raw_chat(context, model, std::move(r), "", std::nullopt));
        ASSERT_TRUE(started);
        (void)drain(**started);
        auto sent = backend.requests().back();
        EXPECT_EQ(sent.header("x-agent-debug-mode").has_value(), c.debug_header) << (c.debug ? c.debug : "unset");
        EXPECT_EQ(sent.header("x-ide-version"), "");
        EXPECT_EQ(sent.header("X-App-Function"), "builder_v3");
        // no parent given: a fresh 24-digit object id
        auto trace = sent.header("x-flow-traceparent").value_or("");
        EXPECT_TRUE(std::regex_match(trace, std::regex("04--[0-9a-f]{24}-01"))) << trace;
        auto body = bj::parse(sent.body).as_object();
        EXPECT_EQ(base::base64_decode(body.at("message").as_string()), std::optional<std::string>("[]"));
    }
}

// The sealed list is written straight from the messages: its bytes are those of the messages' JSON
// value, for every kind of part and member.
TEST_F(RawChatRoads, GatewayRoadSealsTheListAsTheMessagesJsonText) {
    using history_v2::LLMRawChatMessage;
    using history_v2::LLMRawContentType;
    using history_v2::LLMRawMultiContent;
    const auto text = [](std::string t) { return LLMRawMultiContent{LLMRawContentType::text, std::move(t), {}, {}}; };
    const auto message = [](std::string role, std::vector<LLMRawMultiContent> parts) {
        LLMRawChatMessage m;
        m.role = std::move(role);
        m.content = std::move(parts);
        return m;
    };
    LLMRawMultiContent image{LLMRawContentType::image_url, {}, history_v2::LLMRawChatImageURL{"https://i/x.png", {}}, {}};
    LLMRawMultiContent sized_image = image;
    sized_image.image_url->size = history_v2::LLMRawMultiContentImageSize{640, 480};
    LLMRawMultiContent cached = text("cached");
    cached.cache_control = history_v2::LLMCacheControl{};
    LLMRawChatMessage calls = message("assistant", {text("")});
    calls.tool_calls = std::vector<history_v2::LLMRawToolcallItem>{
        {0, "c1", "function", {"Read", R"({"path":"a \"b\".txt"})"}}, {1, "c2", "custom", {"Shell", "ls\n-la"}}};
    calls.extra_info = history_v2::LLMRawExtraInfo{"m", "M", 3, "reasoning", 1200, 1'700'000'000'000, true};
    LLMRawChatMessage result = message("tool", {text("done\tok")});
    result.tool_call_id = "c1";
    result.name = "Read";
    const std::vector<std::vector<LLMRawChatMessage>> lists = {
        {message("user", {text("hello")})},
        {message("system", {text("rules"), cached}), message("user", {text("look"), image, sized_image, text("at")})},
        {message("user", {text("read it")}), calls, result},
        {message("user", {text("quote \" backslash \\ newline \n control \x01\x1f del \x7f é 😀 </script>")})},
        {message("user", {LLMRawMultiContent{}}), message("assistant", {})},
        {message("user", {text(std::string(300'000, 'a') + "\"" + std::string(300'000, 'b'))}), message("user", {text("z")})},
    };
    model::CustomModel model;
    model.use_remote_service = true;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        backend.script({http_test::sse({event("done", R"({"finish_reason":"stop"})")})});
        auto a = adapter();
        auto r = request();
        r.messages = lists[i];
        auto started = http_test::run(a.llm_raw_chat(context, model, std::move(r), "", std::nullopt));
        ASSERT_TRUE(started) << i;
        (void)drain(**started);
        auto body = bj::parse(backend.requests().back().body).as_object();
        EXPECT_EQ(base::base64_decode(body.at("message").as_string()),
                  std::optional<std::string>(json::to_text(json::encode(lists[i]))))
            << i;
    }
}

TEST_F(RawChatRoads, GatewayRoadSealingFailureSendsNothing) {
    sealer->fail = true;
    model::CustomModel model;
    model.use_remote_service = true;
    auto a = adapter();
    auto started = http_test::run(a.llm_raw_chat(context, model, request(), "p", std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, model::ModelCallError::Kind::remote_error);
    EXPECT_EQ(started.error().remote.kind, http::HTTPRequestError::Kind::default_error);
    EXPECT_EQ(started.error().remote.code, 1000000);
    EXPECT_EQ(started.error().remote.message, "Failed to masticate vegetables: no key");
    EXPECT_TRUE(backend.requests().empty());
}

model::CustomModel direct_model() {
    model::CustomModel m;
    m.use_remote_service = false;
    m.is_preset = false;
    m.config_name = "deepseek//deepseek-chat";
    m.model_name = "ignored";
    m.provider = "deepseek";
    m.ak = "enc-ak";
    m.base_url = "https://models.example/v1";
    m.auth_type = 2;
    return m;
}

// The prompt request is written straight from its record, in the bytes its JSON value was sent as
// (the serializer's), whatever its members hold: absent, null, nested, lists, escapes, non-ASCII.
TEST(RawChatRequestText, IsTheSerializedValue) {
    using namespace history_v2;
    const std::string odd = "quote \" back \\ nl \n ctl \x01\x1f del \x7f \u00e9\u2028\U0001F600";
    LLMRawChatMessage user;
    user.role = "user";
    user.content.push_back(LLMRawMultiContent{LLMRawContentType::text, base::SharedValue<std::string>(odd), {}, {}});
    user.content.push_back(LLMRawMultiContent{LLMRawContentType::image_url, std::nullopt,
                                              LLMRawChatImageURL{odd, LLMRawMultiContentImageSize{3, 4}},
                                              LLMCacheControl{}});
    user.content.push_back(LLMRawMultiContent{});
    LLMRawChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = std::vector<LLMRawToolcallItem>{{7, "c1", "function", {"Read", R"({"p":"\u00e9"})"}}};
    assistant.extra_info = LLMRawExtraInfo{"m", odd, 2, "x", 5, std::uint64_t(1) << 63, true};
    LLMRawChatMessage tool;
    tool.role = "tool";
    tool.name = odd;
    tool.tool_call_id = "c1";

    std::vector<LLMRawChatRequest> requests(3);
    requests[1].model_name = odd;
    requests[1].config_name = "cfg";
    requests[1].config_source = model::ConfigSource{2};
    requests[1].messages = {user, assistant, tool, LLMRawChatMessage{}};
    LLMRawChatTool cached;
    cached.function = {"view", odd, R"({"type":"object"})"};
    cached.cache_control = LLMCacheControl{};
    requests[1].tools = std::vector<LLMRawChatTool>{LLMRawChatTool{}, cached};
    requests[1].session_id = "s";
    requests[1].message = odd;
    requests[1].is_custom_model = true;
    requests[1].provider = "openai";
    requests[1].function = model::RawChatFunction::chat;
    requests[1].request_type = RawChatRequestType::vond_coder;
    requests[1].chat_mode = 255;
    requests[1].encrypted_model_params = "e";
    requests[1].metadata.ab_versions = std::vector<std::string>{"a", odd};
    requests[1].metadata.prompt_tokens = -1;
    requests[1].metadata.encrypted_prompt_set = std::vector<model::ModelEcryptedPrompt>{{"k", std::nullopt, "v", odd}};
    requests[1].request_seq = 4294967295u;
    requests[1].extra_info = R"({"a":1})";
    requests[1].tool_choice = bj::object{{"type", "function"}, {"w", bj::array{0.5, 1.0, -0.0, 1e300, nullptr}}};
    requests[1].access_type = 0;
    requests[2] = requests[1];
    requests[2].tools = std::vector<LLMRawChatTool>{};
    requests[2].tool_choice = bj::value(nullptr);
    for (const auto& r : requests) EXPECT_EQ(json::serialized_text(r), bj::serialize(json::encode(r)));
}

TEST_F(RawChatRoads, DirectRoadAsksTheGatewayForMessagesAndCallsTheModelClient) {
    backend.script({raw_chat_roads_json_reply(R"({"messages":[)"
                               R"({"role":"assistant","content":"","tool_calls":[{"index":0,"id":"c1","type":"custom",)"
                               R"("function_call":{"name":"edit","arguments":"raw text"}}]},)"
                               R"({"role":"tool","content":"done","tool_call_id":"c1"}]})")});
    auto& chunks = model_client.chunks;
    llm_client::LLMClientResponse out;
    out.chat_completion = "hello";
    llm_client::LLMClientToolCall a, b, c;
    a.id = "a";
    a.index = 2;
    b.id = "b";
    c.id = "c";
    c.index = -3;
    out.tool_calls = std::vector<llm_client::LLMClientToolCall>{a, b, c};
    chunks.push_back(out);
    llm_client::LLMClientResponse usage;
    usage.event_name = "token_usage";
    usage.stop_reason = "stop";
    usage.prompt_tokens = 3;
    usage.completion_tokens = 4;
    usage.total_tokens = 7;
    chunks.push_back(usage);
    llm_client::LLMClientResponse failed;
    failed.code = 12;
    failed.error = "quota";
    chunks.push_back(failed);
    chunks.push_back(std::unexpected(llm_client::LLMClientError::custom_model_failure("boom")));
    llm_client::LLMClientResponse extra;
    extra.extra_info = llm_client::LLMClientMessageExtraInfo{"m", 2, "x"};
    chunks.push_back(extra);
    llm_client::LLMClientResponse done;
    done.stop_reason = "stop";
    chunks.push_back(done);

    auto r = request();
    LLMRawChatTool tool;
    tool.function.name = "edit";
    tool.function.description = "d";
    tool.function.parameters = R"({"type":"object"})";
    LLMRawChatTool cached = tool;
    cached.function.name = "view";
    cached.cache_control = history_v2::LLMCacheControl{};
    r.tools = std::vector<LLMRawChatTool>{tool, cached};
    auto a2 = adapter();
    auto started = http_test::run(a2.llm_raw_chat(context, direct_model(), std::move(r), "p", std::nullopt));
    ASSERT_TRUE(started) << model::model_call_error_text(started.error());
    EXPECT_EQ(drain(**started),
              (std::vector<std::string>{
                  R"(2 {"response":"hello","tool_calls":[{"index":0,"id":"b","type":"function","function_call":{"name":"","arguments":""}},)"
                  R"({"index":0,"id":"c","type":"function","function_call":{"name":"","arguments":""}},)"
                  R"({"index":2,"id":"a","type":"function","function_call":{"name":"","arguments":""}}]})",
                  R"(4 {"name":"token_usage","prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"reasoning_tokens":null,)"
                  R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null,"prompt_tokens_total":null,)"
                  R"("completion_tokens_total":null})",
                  R"(7 {"message":"quota","code":985})",
                  "failure 985 Custom model returns failure boom",
                  R"(20 {"model":"m","version":2,"content":"x","input_token":0,"context_reset":false})",
                  R"(8 {"finish_reason":"stop"})"}));

    auto sent = backend.requests().at(0);
    EXPECT_EQ(sent.target, "/api/ide/v1/llm_raw_chat_prompt");
    auto body = bj::parse(sent.body).as_object();
    EXPECT_EQ(body.at("messages").as_array().size(), 1u);  // the request as it came, not sealed
    EXPECT_EQ(body.at("message"), nullptr);
    // The schema travels as one string holding its JSON text.
    EXPECT_EQ(json::to_text(body.at("tools")),
              R"([{"type":"function","function":{"name":"edit","description":"d","parameters":"{\"type\":\"object\"}"},"cache_control":null},)"
              R"({"type":"function","function":{"name":"view","description":"d","parameters":"{\"type\":\"object\"}"},"cache_control":{"type":"ephemeral"}}])");

    ASSERT_TRUE(model_client.request && model_client.client);
    const auto& req = *model_client.request;
    EXPECT_TRUE(req.use_remote_service);
    EXPECT_EQ(req.provider, "deepseek");
    EXPECT_EQ(req.model.model, "deepseek-chat");
    EXPECT_TRUE(req.model.stream);
    EXPECT_EQ(req.model.max_tokens, 4096u);
    EXPECT_FALSE(req.model.extra_config);
    EXPECT_FALSE(req.use_max_completion_tokens);
    ASSERT_TRUE(req.model.tools);
    EXPECT_EQ((*req.model.tools)[0].function.parameters, R"({"type":"object"})");
    EXPECT_FALSE((*req.model.tools)[0].cache_control);
    ASSERT_TRUE((*req.model.tools)[1].cache_control);
    EXPECT_EQ((*req.model.tools)[1].cache_control->type, "ephemeral");
    ASSERT_EQ(req.model.messages.size(), 2u);
    const auto& call = req.model.messages[0].tool_calls->at(0);
    EXPECT_EQ(call.type, "function");
    EXPECT_EQ(call.function_call.arguments, "{}");
    EXPECT_EQ(call.function_call.name, "edit");
    EXPECT_EQ(req.model.messages[1].tool_call_id, "c1");
    EXPECT_EQ(model_client.client->base_url, "https://models.example/v1");
    EXPECT_EQ(model_client.client->ak, "enc-ak");
    EXPECT_EQ(model_client.client->auth_type, 2u);
}

// A reply the model client reports as cut at the output limit is the limit's error, as on the
// gateway road; any other stop is a done.
TEST(CustomModelEvent, AStopAtTheOutputLimitIsTheLimitsError) {
    llm_client::LLMClientResponse cut;
    cut.stop_reason = "length";
    auto event = custom_model_event(cut);
    auto* error = std::get_if<ErrorEvent>(&event);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 987);
    EXPECT_EQ(error->message, "Exceeded output window");
    llm_client::LLMClientResponse whole;
    whole.stop_reason = "DONE";
    EXPECT_TRUE(std::holds_alternative<DoneEvent>(custom_model_event(whole)));
}

TEST_F(RawChatRoads, DirectRoadRequestFields) {
    auto m = direct_model();
    m.is_preset = true;
    m.model_name = "preset-model";
    m.max_tokens = 0;
    model::ModelExtraConfig extra;
    extra.pass_back_reasoning = true;
    m.extra_config = extra;
    auto req = custom_model_request(request(), m, {}, "user-hash");
    EXPECT_EQ(req.model.model, "preset-model");
    EXPECT_EQ(req.model.max_tokens, 0u);
    EXPECT_EQ(req.model.user, "user-hash");
    EXPECT_EQ(req.model.extra_config, (bj::object{{"pass_back_reasoning", true}}));
    EXPECT_EQ(req.use_max_completion_tokens, false);
    EXPECT_FALSE(req.model.tools);

    m.is_preset = false;
    m.config_name = "plain-name";
    EXPECT_EQ(custom_model_name(m), "plain-name");
    m.config_name = "a//b//c";
    EXPECT_EQ(custom_model_name(m), "c");
}

TEST_F(RawChatRoads, DirectRoadFailures) {
    // the prompt call fails: the client's error unchanged
    Step unavailable;
    unavailable.status = 503;
    backend.script({unavailable});
    auto a = adapter();
    auto started = http_test::run(a.llm_raw_chat(context, direct_model(), request(), "p", std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, model::ModelCallError::Kind::remote_error);
    EXPECT_FALSE(model_client.request);

    // the model client fails: its code and text
    backend.script({raw_chat_roads_json_reply(R"({"messages":[]})")});
    model_client.fail = llm_client::LLMClientError::model_not_supported();
    started = http_test::run(a.llm_raw_chat(context, direct_model(), request(), "p", std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().remote.code, 984);
    EXPECT_EQ(started.error().remote.message, "provider not support this model, check your model name");
}

}  // namespace
}  // namespace corvo::adapter
