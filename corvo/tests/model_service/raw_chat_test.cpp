// The model service against the mock gateway, over a real encrypted agent database: raw chat
// requests and the summaries of their streams, and both routes of the connection test.

#include "../chat_message/fixture.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/model/service/model_service_impl.hpp"
#include "domain/prompt/agent_chat_renderer.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <regex>

namespace corvo::model {
namespace {

namespace bj = boost::json;
using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

constexpr std::string_view seal_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view cipher_key = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

std::string event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

Step json_reply(int status, std::string body) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(n);
    return out;
}

// The model client cipher's text opened again, as the back end does.
std::string decrypt(std::string_view base64) {
    std::string sealed = base64_decode(base64);
    if (sealed.size() < 28) return {};
    auto key = *base::from_hex(cipher_key);
    std::string out(sealed.size() - 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12,
                                static_cast<int>(out.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + sealed.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : std::string();
}

class KeySealer final : public adapter::MessageSealer {
public:
    explicit KeySealer(std::string key) : key_(std::move(key)) {}
    std::expected<util::SealedPayload, std::string> seal(std::string_view text) const override {
        if (key_.empty()) return std::unexpected(std::string("the payload sealing key is not set"));
        auto sealed = util::seal_payload(text, key_);
        if (!sealed) return std::unexpected(sealed.error().message);
        return std::move(*sealed);
    }

private:
    std::string key_;
};

class OneTodoList final : public todo_list::TodoListService {
public:
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType> kinds, std::optional<std::string> run_id) override {
        agent_kinds = std::move(kinds);
        agent_run_id = std::move(run_id);
        chat::TodoList list;
        list.todos.push_back(chat::TodoItem{"t1", chat::TodoStatus::pending, "write tests", chat::TodoPriority::high, 5});
        co_return list;
    }
    std::vector<agent_v3::AgentType> agent_kinds;
    std::optional<std::string> agent_run_id;
};

class FixedErrorReport final : public ErrorReportSettingsSource {
public:
    boost::asio::awaitable<std::expected<ErrorLogReportSettings, std::string>> read(chat::AgentContext) override {
        co_return ErrorLogReportSettings{true, 5};
    }
};

class GatewayModelService : public chat_message_test::ChatStoreSuite<GatewayModelService> {
protected:
    using Base = chat_message_test::ChatStoreSuite<GatewayModelService>;

    void SetUp() override {
        Base::SetUp();
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(m);
            events.push_back(std::move(record));
        });
        memory->record_background_command("p1", {"npm run dev", "c1", "/w", "http://localhost:3000", "t1"});
        make_service(std::string(seal_key));
    }
    void TearDown() override { telemetry::set_drelm_event_sink({}); }

    void make_service(std::string sealing_key) {
        auto cache = std::make_shared<http::PlainClientCache>(base::task_runtime().executor(),
                                                              [] { return std::optional<std::string>(); });
        auto clients = [url = backend.url(), cache](const chat::AgentContext& context) {
            http::LlmApiPaths paths;
            paths.base_url = url;
            paths.dcdn_base_url = url;
            paths.app_id = "app-1";
            http::HTTPTimeoutConfig timeouts;
            timeouts.http_response_header_timeout = 10;
            timeouts.http_sse_stream_timeout = 10;
            timeouts.max_retry_count = 1;
            http::HTTPClient client(adapter::client_context_of(context), paths, http::fixed_http_settings(false, timeouts));
            client.transport = http::plain_transport(cache);
            return client;
        };
        adapter = std::make_shared<adapter::GatewayLLMAdapter>(
            clients, std::make_shared<KeySealer>(std::move(sealing_key)),
            [](std::string_view text) { return llm_client::encrypt_string_with(text, cipher_key); });
        ModelServiceOptions options;
        options.error_report = std::make_shared<FixedErrorReport>();
        options.renderer = std::make_shared<prompt::AgentChatRenderer>(nullptr);
        options.connection_client = std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
        options.encrypt = [](std::string_view text) { return llm_client::encrypt_string_with(text, cipher_key); };
        model_service = std::make_shared<ModelServiceImpl>(memory, service, todos, adapter, std::move(options));
    }

    chat::AgentContext context_with_history() {
        std::string session = make_session();
        auto first = chat_message_test::user_message(session, 1);
        auto second = chat_message_test::user_message(session, 2);
        store({first, second});
        chat::AgentContext context;
        context.user_info.user_id = "u-1";
        context.connect_session_id = "conn-1";
        context.chat_session_id = session;
        context.project_id = "p1";
        context.language = "en";
        return context;
    }

    static CustomModel gateway_model() {
        CustomModel model;
        model.is_preset = true;
        model.model_name = "gpt";
        model.config_name = "cfg";
        model.provider = "openai";
        model.use_remote_service = true;
        return model;
    }

    static LlmRawChatArgs summary_call() {
        LlmRawChatArgs args;
        RawChatMessage hello;
        hello.role = "user";
        hello.content.push_back(history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, "hello", {}, {}});
        args.messages.push_back(std::move(hello));
        args.function = RawChatFunction::chat;
        args.usage = LLMCallFrom::summary;
        args.user_message_id = "um-1";
        args.user_input = "hello";
        args.agent_type = agent_v3::AgentType::chat;
        args.render_input = bj::object{{"variables", bj::object{{"__internal_run_agent_id", "run-1"}}},
                                       {"context", bj::object{}}};
        return args;
    }

    std::unique_ptr<adapter::LLMEventSource> start(const chat::AgentContext& context, LlmRawChatArgs args) {
        auto started = http_test::run(model_service->llm_raw_chat(context, gateway_model(), std::move(args)));
        EXPECT_TRUE(started) << (started ? "" : model_call_error_text(started.error()));
        return started ? std::move(*started) : nullptr;
    }

    // The kinds of the items, in order: the decoded event's index, or "failure".
    static std::vector<std::string> drain(adapter::LLMEventSource& stream) {
        std::vector<std::string> out;
        for (;;) {
            auto item = http_test::run(stream.next());
            if (!item) return out;
            if (!*item) out.push_back("failure");
            else if (std::holds_alternative<adapter::OutputEvent>(**item)) out.push_back("output");
            else if (std::holds_alternative<adapter::DoneEvent>(**item)) out.push_back("done");
            else if (std::holds_alternative<adapter::ErrorEvent>(**item)) out.push_back("error");
            else out.push_back("other");
        }
    }

    // "<status>/<code>" of every stream summary sent so far.
    std::vector<std::string> summaries() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : events) {
            const auto& payload = e.at("payload").as_object();
            if (payload.at("name") != "kesto_corvo_model_llm_stream") continue;
            const auto& c = payload.at("categories").as_object();
            out.push_back(std::string(c.at("status").as_string()) + "/" + std::string(c.at("code").as_string()));
        }
        return out;
    }

    MockBackend backend;
    std::shared_ptr<memory::InMemoryMemoryService> memory = std::make_shared<memory::InMemoryMemoryService>();
    std::shared_ptr<OneTodoList> todos = std::make_shared<OneTodoList>();
    std::shared_ptr<adapter::GatewayLLMAdapter> adapter;
    std::shared_ptr<ModelServiceImpl> model_service;
    std::mutex m;
    std::vector<bj::object> events;
};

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

class ScriptedRenderer final : public ChatRenderer {
public:
    boost::asio::awaitable<std::expected<ChatRenderResult, std::string>> render(ChatRenderRequest request) override {
        features = request.features;
        input = request.render_input;
        if (fail) co_return std::unexpected(std::string("error construct base prompt: no template"));
        ChatRenderResult out;
        out.messages.push_back(bj::parse(R"({"role":"system","content":[{"type":"text","text":"be brief"}]})"));
        out.messages.push_back(bj::parse(R"({"role":"user","content":[{"type":"text","text":"fix it"}]})"));
        out.token_usage = bj::object{{"current_turn_token", 7}};
        co_return out;
    }
    bool fail = false;
    std::vector<std::string> features;
    ConvertedConversation input;
};

TEST_F(GatewayModelService, RenderedCallSendsTheRenderedConversationAndReportsItsTokenUsageOnce) {
    auto renderer = std::make_shared<ScriptedRenderer>();
    ModelServiceOptions options;
    options.error_report = std::make_shared<FixedErrorReport>();
    options.renderer = renderer;
    ModelServiceImpl rendering(memory, service, todos, adapter, std::move(options));
    auto context = context_with_history();
    LlmRenderedChatArgs args;
    args.from = LLMCallFrom::chat;
    args.function = RawChatFunction::inline_chat;
    args.user_message_id = "um-2";
    // The user's input is the joined text of the request-level parts; images go with the render input.
    args.render_source.input = {RenderedText{std::string("fix ")}, RenderedImage{"shot_png_10x20"},
                                RenderedText{std::make_shared<const std::string>("it")}};

    http_test::LogCapture log;
    backend.script({http_test::sse({event("output", R"({"response":"ok"})"), event("done", R"({"finish_reason":"stop"})")})});
    auto started = http_test::run(rendering.llm_chat_with_render(context, gateway_model(), args));
    ASSERT_TRUE(started);
    EXPECT_EQ(drain(**started), (std::vector<std::string>{"output", "done"}));
    started->reset();
    EXPECT_EQ(renderer->features, std::vector<std::string>{"claude35_multi_content"});
    EXPECT_EQ(renderer->input.text, "fix it");
    ASSERT_EQ(renderer->input.images.size(), 1u);
    EXPECT_EQ(renderer->input.images[0], (ConvertedImage{"shot_png_10x20", "png", 10, 20}));
    EXPECT_NE(log.text().find("chat call llm input token size: 7, model name: gpt, user_message_id: um-2"),
              std::string::npos);
    auto body = bj::parse(backend.requests().back().body).as_object();
    EXPECT_TRUE(body.at("extra_info").is_null());
    EXPECT_EQ(body.at("user_input"), "fix it");
    EXPECT_EQ(body.at("function"), 4);
    auto reports = [&] {
        std::lock_guard lock(m);
        std::vector<bj::object> out;
        for (const auto& e : events)
            if (e.at("payload").at("name") == "kesto_corvo_model_llm_render_token_usage") out.push_back(e);
        return out;
    };
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].at("payload").at("categories").at("from"), "Chat");

    // a failed render sends nothing and reports nothing
    renderer->fail = true;
    auto before = backend.requests().size();
    auto failed = http_test::run(rendering.llm_chat_with_render(context, gateway_model(), args));
    ASSERT_FALSE(failed);
    EXPECT_EQ(model_call_error_text(failed.error()), "render error: error construct base prompt: no template");
    EXPECT_EQ(backend.requests().size(), before);
    EXPECT_EQ(reports().size(), 1u);
}

// Debug lines are written while it lives.
struct DebugLogs {
    spdlog::level::level_enum was = base::logger().level();
    DebugLogs() { base::logger().set_level(spdlog::level::debug); }
    ~DebugLogs() { base::logger().set_level(was); }
};

adapter::ModelConnectRequest connect_request(bool remote, std::optional<std::string> base_url) {
    adapter::ModelConnectRequest r;
    r.use_remote_service = remote;
    r.model_name = "gpt-4o";
    r.provider = "openai";
    r.ak = "secret-ak";
    r.sk = "secret-sk";
    r.session_token = "secret-token";
    r.base_url = std::move(base_url);
    r.messages = std::vector<adapter::ModelConnectMessage>{{"user", "ping"}};
    return r;
}

TEST_F(GatewayModelService, ConnectThroughTheGatewaySendsOnlyEncryptedKeys) {
    chat::AgentContext context;
    struct Case {
        const char* what;
        bool remote;
        std::optional<std::string> base_url;
        std::string reply;
        std::optional<std::pair<int, std::string>> error;  // code and message
    } cases[] = {
        {"no base URL goes to the gateway", false, std::nullopt, R"({"code":0})", std::nullopt},
        {"remote with a base URL", true, "https://provider.example/v1", R"({"code":0,"message":"fine"})", std::nullopt},
        {"refused without message", true, std::nullopt, R"({"code":4003})", std::pair{4003, std::string()}},
        {"refused with message", true, std::nullopt, R"({"code":4004,"message":"bad key"})",
         std::pair{4004, std::string("bad key")}},
    };
    DebugLogs debug;
    for (const auto& c : cases) {
        http_test::LogCapture log;
        backend.script({json_reply(200, c.reply)});
        auto before = backend.requests().size();
        auto done = http_test::run(model_service->connect_model(context, connect_request(c.remote, c.base_url)));
        if (c.error) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().code, c.error->first) << c.what;
            EXPECT_EQ(done.error().text, c.error->second) << c.what;
        } else {
            EXPECT_TRUE(done) << c.what;
        }
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.what;
        const auto& sent = requests.back();
        EXPECT_EQ(sent.target, "/api/ide/v1/connect");
        auto body = bj::parse(sent.body).as_object();
        EXPECT_EQ(decrypt(body.at("ak").as_string()), "secret-ak") << c.what;
        EXPECT_EQ(decrypt(body.at("sk").as_string()), "secret-sk") << c.what;
        EXPECT_EQ(body.at("base_url"), c.base_url ? bj::value(*c.base_url) : bj::value(nullptr));
        auto lines = log.text();
        EXPECT_NE(lines.find("[LLMAdapter] connect_model req: "), std::string::npos) << lines;
        EXPECT_EQ(lines.find("secret-"), std::string::npos) << lines;
    }
}

TEST_F(GatewayModelService, ConnectFailsClearlyWhenAKeyCannotBeEncrypted) {
    ModelServiceOptions options;
    options.error_report = std::make_shared<FixedErrorReport>();
    options.renderer = std::make_shared<prompt::AgentChatRenderer>(nullptr);
    options.encrypt = [](std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("the model client cipher key is not set"));
    };
    ModelServiceImpl unkeyed(memory, service, todos, adapter, std::move(options));
    chat::AgentContext context;
    auto done = http_test::run(unkeyed.connect_model(context, connect_request(true, std::nullopt)));
    ASSERT_FALSE(done);
    EXPECT_EQ(model_call_error_text(done.error()), "system error: failed to encrypt ak: the model client cipher key is not set");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(GatewayModelService, ConnectLocallyListsTheProvidersModels) {
    chat::AgentContext context;
    const std::string list =
        R"({"object":"list","data":[{"id":"gpt-4o","object":"model","owned_by":"o"},{"id":"o1","object":"model","owned_by":"o"}]})";
    DebugLogs debug;
    struct Case {
        const char* what;
        std::string provider;
        std::string model;
        std::string base_suffix;
        Step reply;
        std::string target;
        std::optional<std::pair<int, std::string>> error;
    } cases[] = {
        {"listed model", "openai", "gpt-4o", "/v1/", json_reply(200, list), "/v1/models", std::nullopt},
        {"tagged name", "openai", "gpt-4o:latest", "/v1", json_reply(200, list), "/v1/models", std::nullopt},
        {"unknown provider as custom", "acme", "o1", "", json_reply(200, list), "/models", std::nullopt},
        {"not listed", "openai", "gpt-5", "/v1", json_reply(200, list), "/v1/models",
         std::pair{984, std::string("provider not support this model, check your model name")}},
        {"no model list", "openai", "gpt-4o", "/v1", json_reply(200, "[1]"), "/v1/models",
         std::pair{984, std::string("provider not support this model, check your model name")}},
        {"unauthorised", "openai", "gpt-4o", "/v1", json_reply(401, "bad key"), "/v1/models",
         std::pair{985, std::string("bad key")}},
    };
    for (const auto& c : cases) {
        http_test::LogCapture log;
        backend.script({c.reply});
        auto request = connect_request(false, backend.url() + c.base_suffix);
        request.provider = c.provider;
        request.model_name = c.model;
        auto done = http_test::run(model_service->connect_model(context, request));
        if (c.error) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().code, c.error->first) << c.what;
            EXPECT_EQ(done.error().text, c.error->second) << c.what;
            EXPECT_NE(log.text().find("connect custom model error: "), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(done) << c.what;
        }
        auto sent = backend.requests().back();
        EXPECT_EQ(sent.target, c.target) << c.what;
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.header("Authorization"), "Bearer secret-ak") << c.what;
        EXPECT_NE(log.text().find("[LLM Client][Connect][Request] url: "), std::string::npos) << c.what;
        EXPECT_EQ(log.text().find("secret-ak"), std::string::npos) << c.what;
    }

    auto unreachable = connect_request(false, http_test::dead_url());
    auto failed = http_test::run(model_service->connect_model(context, unreachable));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 997);
    EXPECT_EQ(failed.error().text, "Failed to request service, please check the network and try again.");
}

TEST_F(GatewayModelService, ConnectLocallyToNimbra) {
    chat::AgentContext context;
    auto request = connect_request(false, backend.url() + "/api/");
    request.provider = "nimbra";
    backend.script({json_reply(400, R"({"error":{"code":"InvalidParameter","message":"messages empty"}})")});
    EXPECT_TRUE(http_test::run(model_service->connect_model(context, request)));
    auto sent = backend.requests().back();
    EXPECT_EQ(sent.target, "/api/context/create");
    EXPECT_EQ(sent.body, R"({"model":"gpt-4o","mode":"common_prefix","messages":[]})");

    backend.script({json_reply(401, R"({"error":{"code":"AuthenticationError","message":"wrong key"}})")});
    auto refused = http_test::run(model_service->connect_model(context, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 985);
    EXPECT_EQ(refused.error().text, "wrong key");

    backend.script({json_reply(200, R"({"ok":true})")});
    auto odd = http_test::run(model_service->connect_model(context, request));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code, 985);
    EXPECT_EQ(odd.error().text, "missing field `error`");
}

TEST_F(GatewayModelService, ProviderAndCustomModelCalls) {
    chat::AgentContext context;
    backend.script({json_reply(200, R"({"providers":[{"id":"p","name":"P"}]})")});
    auto providers = http_test::run(model_service->get_providers(context));
    ASSERT_TRUE(providers);
    EXPECT_EQ(providers->providers.size(), 1u);
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/providers");

    backend.script({json_reply(200, R"({"data":{"mode_list":[]}})")});
    auto modes = http_test::run(model_service->get_model_selection_mode_info(context));
    ASSERT_TRUE(modes);
    EXPECT_EQ(backend.requests().back().target, "/api/v1/commercial/chat_mode");

    backend.script({json_reply(200, R"({"code":0})")});
    adapter::ModelUpdateRequest update;
    update.id = 7;
    ASSERT_TRUE(http_test::run(model_service->update_model(context, update)));
    EXPECT_EQ(backend.requests().back().body,
              R"({"action":"update","id":7,"ak":null,"provider":null,"model_name":null,"status":null,"auth_type":null,)"
              R"("region":null,"sk":null,"base_url":null})");

    adapter::ModelAddRequest add;
    add.ak = "secret-ak";
    add.provider = "openai";
    add.model_name = "gpt-4o";
    ASSERT_TRUE(http_test::run(model_service->model_connect(context, add)));
    auto body = bj::parse(backend.requests().back().body).as_object();
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/add_custom_model");
    EXPECT_EQ(decrypt(body.at("ak").as_string()), "secret-ak");
    EXPECT_TRUE(body.at("sk").is_null());

    backend.script({json_reply(200, R"({"unexpected":1})")});
    auto broken = http_test::run(model_service->get_providers(context));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().remote.code, 701);
}

TEST_F(GatewayModelService, ModelListOfTheAskedFunctionFromTheCatalogue) {
    chat::AgentContext context;
    backend.script({json_reply(200, R"({"config_info_list":[{"config_name":"c1","usage":"chat_completion",)"
                                    R"("is_default":true,"extra_config":"{}","display_config":{"display_name":"C1"}}],)"
                                    R"("allow_tenant_user_add_model":false})")});
    auto list = http_test::run(model_service->get_model_list(context, GetModelListRequest{RawChatFunction::builder}));
    ASSERT_TRUE(list) << model_call_error_text(list.error());
    ASSERT_EQ(list->model_list.size(), 1u);
    EXPECT_EQ(list->model_list[0].name, "c1");
    EXPECT_TRUE(list->disable_custom_model);
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/get_detail_param");
    EXPECT_EQ(bj::parse(backend.requests().back().body).at("function"), "builder");

    // No function asked: the unknown one is sent; the gateway's failure comes back as it was.
    backend.script({json_reply(403, R"({"code":7,"message":"denied"})")});
    auto denied = http_test::run(model_service->get_model_list(context, GetModelListRequest{}));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, ModelCallError::Kind::remote_error);
    EXPECT_EQ(denied.error().remote.code, 7);
    EXPECT_EQ(bj::parse(backend.requests().back().body).at("function"), "unknown");
}

}  // namespace
}  // namespace corvo::model
