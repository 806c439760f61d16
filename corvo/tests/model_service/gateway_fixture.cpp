// The gateway model service suite's set-up and steps, and its payload sealer, todo list and error
// report settings, compiled once for all the files of the suite.
#include "gateway_fixture.hpp"

#include "../http/agent_server_client.hpp"
#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"

#include "domain/prompt/agent_chat_renderer.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"

#include "corvo/base/runtime.hpp"

#include <sodium.h>

namespace corvo::model {

// Decoded data is never longer than its base64 text, so a buffer of the input's size is enough,
// and it is then cut to the real length: "aGk=" reserves four bytes and keeps two. Invalid text
// gives an empty string, which looks the same as decoding an empty one.
std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(n);
    return out;
}

std::expected<util::SealedPayload, std::string> KeySealer::seal(std::string_view text) const {
    // An empty key is a state the suite can set up on purpose through make_service. It is reported
    // with a fixed message before any sealing is tried.
    if (key_.empty()) return std::unexpected(std::string("the payload sealing key is not set"));
    auto sealed = util::seal_payload(text, key_);
    if (!sealed) return std::unexpected(sealed.error().message);
    return std::move(*sealed);
}

// The agent kinds and run id of the latest call are kept in members, where a test can check what
// the service asked for. The other arguments are ignored, and each call returns the same single
// pending item.
boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> OneTodoList::load_todo_list(
    chat::AgentContext, std::string, std::vector<std::string>, std::int64_t, std::vector<agent_v3::AgentType> kinds,
    std::optional<std::string> run_id) {
    agent_kinds = std::move(kinds);
    agent_run_id = std::move(run_id);
    chat::TodoList list;
    list.todos.push_back(chat::TodoItem{"t1", chat::TodoStatus::pending, "write tests", chat::TodoPriority::high, 5});
    co_return list;
}

boost::asio::awaitable<std::expected<ErrorLogReportSettings, std::string>> FixedErrorReport::read(chat::AgentContext) {
    co_return ErrorLogReportSettings{true, 5};
}

// The base set-up goes first. The event sink is in place before the service is built, so no event
// from the service can be missed.
void GatewayModelService::SetUp() {
    Base::SetUp();
    telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
        // Events are added and read under the same mutex, since a stream may report from another
        // thread than the test's.
        std::lock_guard lock(m);
        events.push_back(std::move(record));
    });
    memory->record_background_command("p1", {"npm run dev", "c1", "/w", "http://localhost:3000", "t1"});
    make_service(std::string(seal_key));
}

// The sink holds a pointer to this fixture, so it has to be replaced before the fixture is
// destroyed, or a later event would write into a dead object.
void GatewayModelService::TearDown() { telemetry::set_drelm_event_sink({}); }

// Calling this again replaces both the adapter and the service, so a test can go on with another
// sealing key. An empty key makes every sealing attempt fail with KeySealer's message.
void GatewayModelService::make_service(std::string sealing_key) {
    http::LlmApiPaths paths;
    paths.app_id = "app-1";
    auto clients = http_test::gateway_clients(backend.url(), std::move(paths));
    adapter = std::make_shared<adapter::GatewayLLMAdapter>(
        clients, std::make_shared<KeySealer>(std::move(sealing_key)),
        [](std::string_view text) { return llm_client::encrypt_string_with(text, cipher_key); });
    ModelServiceOptions options;
    options.error_report = std::make_shared<FixedErrorReport>();
    options.renderer = std::make_shared<prompt::AgentChatRenderer>(nullptr);
    options.connection_client = std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
    // This uses the same cipher key as the adapter's encryption above, so a test can decrypt text
    // from either place with one key.
    options.encrypt = [](std::string_view text) { return llm_client::encrypt_string_with(text, cipher_key); };
    // The adapter must already exist, because the service takes a share of it here. The options
    // are moved and cannot be used after this.
    model_service = std::make_shared<ModelServiceImpl>(memory, service, todos, adapter, std::move(options));
}

// The two user messages are stored under the new session before the context names it, so a call
// made with this context has a history to load.
chat::AgentContext GatewayModelService::context_with_history() {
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

CustomModel GatewayModelService::gateway_model() {
    CustomModel model;
    model.is_preset = true;
    model.model_name = "gpt";
    model.config_name = "cfg";
    model.provider = "openai";
    model.use_remote_service = true;
    return model;
}

// The message and user_input carry the same text, and the run id is placed inside the render
// variables. A test can change single fields of the result before passing it to start.
LlmRawChatArgs GatewayModelService::summary_call() {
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

// A call that fails to start is recorded as a test failure with its error text, and null is
// returned. Callers must check for null before they drain the stream.
std::unique_ptr<adapter::LLMEventSource> GatewayModelService::start(const chat::AgentContext& context,
                                                                    LlmRawChatArgs args) {
    auto started = http_test::run(model_service->llm_raw_chat(context, gateway_model(), std::move(args)));
    // The error may be read only when there is no value, so the condition inside the message is
    // needed as well.
    EXPECT_TRUE(started) << (started ? "" : model_call_error_text(started.error()));
    return started ? std::move(*started) : nullptr;
}

// Reads the stream to its end and names each item in order. The outer optional being empty marks
// the end, while an item without a value is a failure. Neither a failure nor an error event stops
// the loop, so anything that follows them is listed too.
std::vector<std::string> GatewayModelService::drain(adapter::LLMEventSource& stream) {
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

// Picks the stream summary events out of all the captured ones and gives each as its status and
// code joined by a slash, in the order of arrival. The lock is held for the whole pass, so a late
// event cannot change the list while it is read.
std::vector<std::string> GatewayModelService::summaries() {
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

}  // namespace corvo::model
