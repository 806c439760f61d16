// The OpenRouter and DeepSeek clients against an OpenAI-compatible server-sent-event mock.
#include "support.hpp"

#include "domain/language_models/deepseek_client.hpp"
#include "domain/language_models/open_router_client.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"

#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bj = boost::json;
using namespace corvo;
using namespace corvo::language_models;
using namespace std::chrono_literals;
using corvo::http_test::MockBackend;
using corvo::http_test::run;
using corvo::http_test::Step;
using corvo::language_models_test::describe;
using Strings = std::vector<std::string>;
namespace asio = boost::asio;
namespace le = corvo::framework::core::llm_error;

namespace {

// Makes a new HTTP client on every call, so no two chat clients in these tests share one.
std::shared_ptr<http::CurlClient> direct_http() {
    return std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
}

llm_client::ProviderCallTimeouts default_timeouts() { return {std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(60)}; }
// Only the second limit differs from the defaults. It bounds both the wait for a response head and
// the silence between pieces of a stream, as the two 300 ms errors in the stall test show.
llm_client::ProviderCallTimeouts short_timeouts() { return {std::chrono::seconds(5), 300ms, std::chrono::seconds(60)}; }

// The base is used as given, and the client adds /v1/chat/completions to it.
OpenRouterClient open_router_client(const std::string& base, llm_client::ProviderCallTimeouts timeouts = default_timeouts()) {
    OpenRouterSettings settings;
    settings.model = "m";
    settings.api_key = "key-1";
    settings.base_url = base;
    settings.timeouts = timeouts;
    return OpenRouterClient(std::move(settings), direct_http());
}

// Defaults for a DeepSeek client, so that a test states only the setting it is about.
struct DeepseekCase {
    std::string model = "deepseek-chat";
    std::string api_key = "key-2";
    bool show_reasoning = false;
    llm_client::ProviderCallTimeouts timeouts = default_timeouts();
};

// The chat options go in through the constructor here, whereas the OpenRouter tests pass theirs
// with set_options.
DeepseekClient deepseek_client(const std::string& base, DeepseekCase c = {}, llm::ChatModelOptions options = {}) {
    DeepseekSettings settings;
    settings.model = c.model;
    settings.api_key = c.api_key;
    settings.base_url = base;
    settings.show_reasoning = c.show_reasoning;
    settings.timeouts = c.timeouts;
    return DeepseekClient(std::move(settings), std::move(options), direct_http());
}

// This helper and the two after it start from the defaults and replace only what their parameters
// name.
DeepseekCase with_timeouts(llm_client::ProviderCallTimeouts timeouts) {
    DeepseekCase c;
    c.timeouts = timeouts;
    return c;
}
DeepseekCase with_key(std::string key) {
    DeepseekCase c;
    c.api_key = std::move(key);
    return c;
}
DeepseekCase with_model(std::string model, bool show_reasoning) {
    DeepseekCase c;
    c.model = std::move(model);
    c.show_reasoning = show_reasoning;
    return c;
}

// A complete JSON response, sent as one chunk without delay.
Step answer(int status, std::string body) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// An event stream sent in these pieces, `gap` apart.
Step pieces(std::vector<std::string> parts, std::chrono::milliseconds gap = 0ms, Step::End end = Step::End::finish) {
    // The pieces need not match event borders; tests cut them inside a line or a character on
    // purpose. The status is left at the default of Step.
    Step s;
    s.headers.emplace_back("Content-Type", "text/event-stream");
    for (auto& p : parts) s.chunks.push_back({gap, std::move(p)});
    // Decides what follows the last piece: finish ends the response, while stall keeps the
    // connection open and silent, so that a timeout or a cancellation has to end the call.
    s.end = end;
    return s;
}

std::string sse_event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// The text is pasted into the JSON unescaped, so it must not contain bare quotes or backslashes.
std::string content_event(std::string_view text) {
    return sse_event(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}
// Doubled braces are literal braces to fmt. The arguments land inside a JSON string, so their
// quotes must arrive escaped: the C++ literal {\\\"pa is sent as {\"pa and decodes to {"pa.
std::string tool_piece(int index, std::string_view id, std::string_view name, std::string_view arguments) {
    return sse_event(fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"{}","function":{{"name":"{}","arguments":"{}"}}}}]}}}}]}})",
                            index, id, name, arguments));
}
// The finish reason comes in a chunk of its own with an empty delta, ahead of [DONE].
const std::string finish_stop = sse_event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
const std::string finish_tools = sse_event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
const std::string done_event = "data: [DONE]\n\n";

const std::vector<framework::Message> hello{framework::Message::human("hello")};

// A bare member without outer braces, to be placed inside an answer object.
const std::string usage_json = R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
// Builds a whole answer around a JSON array of choices. Both endings close the object. The
// fingerprint can be left out because the DeepSeek client requires it and the OpenRouter client
// does not.
std::string completion(std::string_view choices, bool fingerprint = true) {
    return std::string(R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":)") +
           std::string(choices) + "," + usage_json + (fingerprint ? R"(,"system_fingerprint":"fp"})" : "}");
}

// The client is held by reference and must outlive the coroutine, which the tests ensure by
// running it at once. The config is taken by value, so a temporary or default one stays alive
// across the suspension.
template <class Client>
asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate(Client& client, llm::LLMRunConfig config = {}) {
    co_return co_await client.generate_with_config(hello, config);
}

// Collects a stream in described form. A failure to open the stream becomes the error of the
// result, while a failure after that is an ordinary item, seen as "Error(...)" in the list.
template <class Client>
asio::awaitable<llm::LLMResult<Strings>> stream_items(Client& client, llm::LLMRunConfig config = {}) {
    auto stream = co_await client.stream_with_config(hello, config);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    Strings out;
    for (;;) {
        auto item = co_await (*stream)->next();
        // An empty item marks the end of the stream, after a Finish as well as after an error.
        if (!item) co_return out;
        out.push_back(describe(*item));
    }
}

// Notes each text an observed call reports. The observer itself is handed over to the client's
// options, so it writes to a shared list that the test can still read afterwards.
class Recorder final : public llm::StreamObserver {
public:
    explicit Recorder(std::shared_ptr<Strings> seen) : seen_(std::move(seen)) {}
    asio::awaitable<void> on_text(llm::ReplyText text) override {
        seen_->push_back(text.str());
        co_return;
    }

private:
    std::shared_ptr<Strings> seen_;
};

// Turns success into "ok", so a call that should have failed shows up as a plain text mismatch.
std::string error_text(const llm::LLMResult<llm::GenerateResult>& r) { return r ? "ok" : r.error().text(); }

// The names of the request's headers that the clients set, in the order they were sent.
Strings client_headers(const http_test::RecordedRequest& request) {
    // A header sent twice is listed twice, so comparing with the exact list also catches
    // duplicates. Headers outside the four names are passed over, since the HTTP layer may add its
    // own.
    Strings out;
    for (const auto& [name, value] : request.headers)
        for (std::string_view ours : {"Authorization", "Content-Type", "HTTP-Referer", "X-Title"})
            if (http::header_name_equal(name, ours)) out.push_back(std::string(ours));
    return out;
}

}  // namespace

TEST(OpenRouterClient, SendsTheRequestAndReadsTheAnswer) {
    MockBackend mock;
    // Two choices, of which only the first may reach the reply, and two tool calls, of which the
    // second has arguments that are not JSON. There is no fingerprint, which this client must
    // accept.
    mock.script({answer(200, completion(
                                 R"([{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":[)"
                                 R"({"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
                                 R"({"id":"b","type":"function","function":{"name":"g","arguments":"not json"}}]},"finish_reason":"tool_calls"},)"
                                 R"({"index":1,"message":{"role":"assistant","content":"second"}}])",
                                 false))});
    // The added slash shows that the base is joined without trimming: the target checked below
    // begins with two slashes.
    auto client = open_router_client(mock.url() + "/");
    auto reply = run(generate(client));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->generation, "hi");
    ASSERT_TRUE(reply->tool_calls);
    ASSERT_EQ(reply->tool_calls->size(), 2u);
    EXPECT_EQ(json::to_text((*reply->tool_calls)[0].function.arguments), R"({"x":1})");
    // Unreadable arguments become null and do not fail the reply, so the call keeps its place and
    // its index.
    EXPECT_TRUE((*reply->tool_calls)[1].function.arguments->is_null());
    EXPECT_EQ((*reply->tool_calls)[1].index, 1u);
    EXPECT_EQ(reply->usage, (llm::LLMUsage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3, .reasoning_tokens = {}, .cache_creation_input_tokens = {}, .cache_read_input_tokens = {}}));

    auto request = mock.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "//v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Title"), "kesto-framework");
    EXPECT_TRUE(request.header("HTTP-Referer"));
    // A call that does not stream leaves "stream" out altogether and does not send false.
    EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(client_headers(request), (Strings{"Authorization", "Content-Type", "HTTP-Referer", "X-Title"}));
}

TEST(OpenRouterClient, StatusAndBodyTable) {
    struct Case {
        Step step;
        std::string error;
    };
    // Even 201 counts as a failure, although it is a success code in HTTP. The body is quoted in
    // the error as received, apart from the key. An answer without choices is an error here, while
    // DeepSeek gives an empty reply for it.
    const Case cases[] = {
        {answer(201, "created"), "Error: OpenRouter API returned status code 201, detail: created"},
        {answer(429, "{\"error\": \"slow down\"}"), "Error: OpenRouter API returned status code 429, detail: {\"error\": \"slow down\"}"},
        // An endpoint that quotes the key back does not put it in the error.
        {answer(401, "Incorrect API key provided: key-1"),
         "Error: OpenRouter API returned status code 401, detail: Incorrect API key provided: ***"},
        {answer(200, completion("[]")), "Error: No choices in OpenRouter response"},
        {answer(200, "{}"), "Parsing error: missing field `id`"},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that each call meets only the step meant for it.
        MockBackend mock;
        mock.script({c.step});
        auto client = open_router_client(mock.url());
        EXPECT_EQ(error_text(run(generate(client))), c.error);
    }
}

TEST(OpenRouterClient, StreamsLinesAndCharactersCutAcrossChunks) {
    MockBackend mock;
    // The first line is an SSE comment and gives no event. The cuts fall inside the word "Hello",
    // after the first byte of a three-byte character, between the two line breaks that end an
    // event, and inside the key of the tool arguments. The gap makes it likely that the pieces
    // arrive in separate reads.
    mock.script({pieces({": OPENROUTER PROCESSING\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"Hel",
                         "lo \xE4", "\xB8\xAD\"}}]}\n", "\n" + tool_piece(0, "c1", "read", "{\\\"pa"),
                         tool_piece(0, "", "", "th\\\": 1}") + finish_tools + "data: [DONE]\n\n"},
                        20ms)});
    auto client = open_router_client(mock.url());
    auto items = run(stream_items(client));
    ASSERT_TRUE(items) << items.error().text();
    // After {"pa the arguments hold no complete member, so the first report shows {}; th": 1}
    // completes them to {"path":1}. The empty id and name of the second piece do not overwrite c1
    // and read. The finish reason and [DONE] together give one Finish, without usage because none
    // was sent.
    EXPECT_EQ(*items, (Strings{"Text(Hello \xE4\xB8\xAD)", "ToolCall(c1,read,{},0)", R"(ToolCall(c1,read,{"path":1},0))",
                               "Finish"}));
    EXPECT_EQ(bj::parse(mock.requests().at(0).body).at("stream"), true);
    EXPECT_EQ(client_headers(mock.requests().at(0)), (Strings{"Authorization", "Content-Type", "HTTP-Referer", "X-Title"}));
}

TEST(OpenRouterClient, AnErrorAnswerFailsTheStreamAndAnErrorEventEndsIt) {
    MockBackend mock;
    // The steps answer the two requests in order: first a refusal by status, then a stream that
    // fails midway.
    mock.script({answer(401, R"({"error":{"message":"No auth credentials found","code":401}})"),
                 pieces({content_event("a") + sse_event(R"({"error":{"message":"overloaded","code":529}})") +
                         content_event("b")})});
    auto client = open_router_client(mock.url());
    auto refused = run(stream_items(client));
    ASSERT_FALSE(refused);
    // The message is taken out of the JSON error body, unlike in the table of calls that do not
    // stream, where the whole body is quoted.
    EXPECT_EQ(refused.error().text(), "Error: HTTP status 401: No auth credentials found");
    auto items = run(stream_items(client));
    ASSERT_TRUE(items) << items.error().text();
    // The text before the error is kept, and the content "b" sent after it is not delivered.
    EXPECT_EQ(*items, (Strings{"Text(a)", "Error(Error: API error (529): overloaded)"}));
}

TEST(OpenRouterClient, ObservedChatKeepsTheWholeTextAndEveryToolCall) {
    MockBackend mock;
    // The tool calls have separate indexes, so neither may replace the other. The content after
    // [DONE] must not reach the reply.
    mock.script({pieces({content_event("a"), content_event("b"), tool_piece(0, "c1", "f", "{}"), tool_piece(1, "c2", "g", "{}"),
                         finish_tools, done_event, content_event("after finish")},
                        5ms)});
    auto client = open_router_client(mock.url());
    auto seen = std::make_shared<Strings>();
    llm::ChatModelOptions options;
    // With an observer set, even a plain generate call reads its answer as a stream and rebuilds
    // the full reply from the events.
    options.stream_observer = std::make_shared<llm::SharedStreamObserver>(std::make_unique<Recorder>(seen));
    client.set_options(options);
    llm::LLMRunConfig config;
    config.tools = std::vector<framework::tool::ToolDefinition>{{"call_tool", "d", "t", {}, {}, bj::object{}}};
    auto reply = run(generate(client, config));
    ASSERT_TRUE(reply) << reply.error().text();
    // The observer receives the text so far each time, so its last entry equals the final
    // generation.
    EXPECT_EQ(*seen, (Strings{"a", "ab"}));
    EXPECT_EQ(reply->generation, "ab");
    ASSERT_TRUE(reply->tool_calls);
    ASSERT_EQ(reply->tool_calls->size(), 2u);
    EXPECT_EQ((*reply->tool_calls)[0].id, "c1");
    EXPECT_EQ((*reply->tool_calls)[1].id, "c2");
    // The observed call streams without the call's tools.
    EXPECT_FALSE(bj::parse(mock.requests().at(0).body).as_object().contains("tools"));
}

TEST(ChatClients, StallsAndFailuresEndTheCall) {
    {
        MockBackend mock;
        // One event and then silence: the text that came in is kept, and the timeout follows as
        // the last item of the stream.
        mock.script({pieces({content_event("a")}, 0ms, Step::End::stall)});
        auto client = open_router_client(mock.url(), short_timeouts());
        auto items = run(stream_items(client));
        ASSERT_TRUE(items);
        EXPECT_EQ(*items, (Strings{"Text(a)", "Error(Error: Stream chunk error: Transport error: no data within 300 ms)"}));
        // The call must also close its connection and not just stop reading from it.
        EXPECT_EQ(mock.wait_for_disconnects(1), 1u);
    }
    {
        MockBackend mock;
        Step silent;
        // Accepts the request but sends no response head, so the limit runs out before any answer
        // and the call itself fails.
        silent.mode = Step::Mode::no_head;
        mock.script({silent});
        auto client = deepseek_client(mock.url(), with_timeouts(short_timeouts()));
        EXPECT_EQ(error_text(run(generate(client))), "Network request failed: no response within 300 ms");
    }
    {
        // The connection cannot be made, so the failure must be a RequestError and not an error
        // about a status or a body.
        auto client = open_router_client(http_test::dead_url());
        auto reply = run(generate(client));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(std::holds_alternative<le::RequestError>(reply.error()));
    }
    {
        auto client = deepseek_client("");
        auto stream = run(client.stream_with_config(hello, llm::LLMRunConfig{}));
        ASSERT_FALSE(stream);
        EXPECT_TRUE(std::holds_alternative<le::RequestError>(stream.error()));
    }
    {
        // A key that would end its header line: nothing is sent.
        MockBackend mock;
        auto client = deepseek_client(mock.url(), with_key("k\r\nX-Injected: 1"));
        auto reply = run(generate(client));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(std::holds_alternative<le::RequestError>(reply.error()));
        // The key must not be repeated in the error text either.
        EXPECT_EQ(reply.error().text().find("k\r\n"), std::string::npos);
        EXPECT_TRUE(mock.requests().empty());
    }
}

TEST(ChatClients, CancellationEndsTheCallAndClosesTheConnection) {
    MockBackend mock;
    mock.script({pieces({content_event("a")}, 0ms, Step::End::stall)});
    auto client = deepseek_client(mock.url());
    llm::LLMRunConfig config;
    // The config is copied into the coroutine, yet cancelling through this original must reach the
    // running call, so both copies have to refer to the same cancellation state.
    config.cancellation = base::CancellationToken();
    // Waits for the request and then a little longer, so that "a" is read before the cancellation;
    // cancelling at once could lose the Text item expected below. The thread uses the mock and the
    // config by reference, which works because both are declared earlier and so outlive it; a
    // jthread joins when it is destroyed.
    std::jthread canceller([&] {
        mock.wait_for_requests(1);
        std::this_thread::sleep_for(100ms);
        config.cancellation->cancel();
    });
    auto items = run(stream_items(client, config));
    ASSERT_TRUE(items);
    // In an open stream a cancellation is the last item, not a failed result.
    EXPECT_EQ(*items, (Strings{"Text(a)", "Error(Request cancelled)"}));
    EXPECT_EQ(mock.wait_for_disconnects(1), 1u);

    Step silent;
    silent.mode = Step::Mode::no_head;
    mock.script({silent});
    // A new token for the second call, since the first one is already cancelled.
    llm::LLMRunConfig waiting;
    waiting.cancellation = base::CancellationToken();
    std::jthread second([&] {
        // The mock counts requests from its start, so the second call is number 2; waiting for 1
        // would return at once.
        mock.wait_for_requests(2);
        std::this_thread::sleep_for(50ms);
        waiting.cancellation->cancel();
    });
    // No stream item can carry the cancellation here, because the response head never came, so the
    // call returns it as its error.
    EXPECT_EQ(error_text(run(generate(client, waiting))), "Request cancelled");
}

TEST(DeepseekClient, StatusTable) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Seven statuses have a fixed text that leaves the body out, so "bad body" can only be found
    // in the log. Another status, such as 404, reports its number and body under the server error.
    // The last case has status 200 but fails in decoding, and is reported as a network failure.
    const Case cases[] = {
        {400, "bad body", "Deepseek error: Deepseek API error: Invalid Format - Invalid request format"},
        {401, "x", "Deepseek error: Deepseek API error: Authentication Failed - Invalid API Key"},
        {402, "x", "Deepseek error: Deepseek API error: Insufficient Balance - Insufficient balance"},
        {422, "x", "Deepseek error: Deepseek API error: Invalid Parameters - Invalid parameters"},
        {429, "x", "Deepseek error: Deepseek API error: Rate Limit Reached - Rate limit reached"},
        {500, "x", "Deepseek error: Deepseek API error: Server Error - Server error"},
        {503, "x", "Deepseek error: Deepseek API error: Server Overloaded - Server overloaded"},
        {404, "not found", "Deepseek error: Deepseek API error: Server Error - HTTP 404: not found"},
        {200, completion("[]", false), "Network request failed: error decoding response body: missing field `system_fingerprint`"},
    };
    // The level belongs to the shared logger, so it is saved here and restored after the loop. The
    // loop uses only EXPECT checks, so a failed one does not skip the restoring.
    auto level = base::logger().level();
    base::logger().set_level(spdlog::level::debug);
    http_test::LogCapture log;
    for (const auto& c : cases) {
        MockBackend mock;
        mock.script({answer(c.status, c.body)});
        auto client = deepseek_client(mock.url(), with_key(""));
        // The client must print nothing to standard output; its diagnostics belong in the log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(error_text(run(generate(client))), c.error) << c.status;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.status;
        // The empty key is still sent; the server trims the space after "Bearer".
        EXPECT_EQ(mock.requests().at(0).header("Authorization"), "Bearer") << c.status;
    }
    base::logger().set_level(level);
    // The answer to a malformed request goes to the debug log.
    EXPECT_NE(log.text().find("bad body"), std::string::npos);
}

TEST(DeepseekClient, AnswersWithAndWithoutReasoning) {
    // The second call's arguments are cut off: [1 is not valid JSON. In a complete answer they
    // become null, whereas a streamed call reports the readable part of unfinished arguments.
    const std::string reasoned = completion(
        R"([{"index":0,"message":{"role":"assistant","content":"42","reasoning_content":"think","tool_calls":[)"
        R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
        R"({"id":"b","type":"function","function":{"name":"g","arguments":"[1"}}]}}])");
    struct Case {
        std::string model;
        bool show;
        std::string text;
    };
    // Reasoning appears only if the model is the reasoner and the switch is on. The same answer,
    // with its reasoning_content, gives just "42" when either is missing.
    const Case cases[] = {
        {"deepseek-reasoner", true, "Reasoning:\nthink\n\nAnswer:\n42"},
        {"deepseek-reasoner", false, "42"},
        {"deepseek-chat", true, "42"},
    };
    for (const auto& c : cases) {
        MockBackend mock;
        mock.script({answer(200, reasoned)});
        auto client = deepseek_client(mock.url(), with_model(c.model, c.show));
        auto reply = run(generate(client));
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->generation, c.text);
        ASSERT_EQ(reply->tool_calls->size(), 2u);
        EXPECT_EQ((*reply->tool_calls)[1].index, 1u);
        EXPECT_TRUE((*reply->tool_calls)[1].function.arguments->is_null());
    }
    MockBackend mock;
    // An answer without choices is a valid empty reply, with no list of tool calls at all.
    mock.script({answer(200, completion("[]"))});
    auto client = deepseek_client(mock.url());
    auto empty = run(generate(client));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->generation, "");
    EXPECT_FALSE(empty->tool_calls);
}

TEST(DeepseekClient, StreamAndObservedChat) {
    MockBackend mock;
    // The usage comes after the finish reason, in a chunk with no choices. The folder must
    // therefore hold back its Finish until then, so that one event carries the usage.
    const std::string body = sse_event(R"({"choices":[{"index":0,"delta":{"reasoning_content":"hm"}}]})") +
                             content_event("a") + content_event("b") + tool_piece(0, "c1", "f", "{}") + finish_stop +
                             sse_event(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})") +
                             done_event;
    // The cut at 37 bytes falls inside the JSON of the first event. The script is set once for
    // both calls below, so the second part relies on the mock serving the same stream again.
    mock.script({pieces({body.substr(0, 37), body.substr(37)}, 10ms)});
    auto client = deepseek_client(mock.url(), with_model("deepseek-reasoner", true));
    auto items = run(stream_items(client));
    ASSERT_TRUE(items);
    // The reasoning is shown with its label and is then replaced: the answer starts at "a" without
    // it.
    EXPECT_EQ(*items, (Strings{"Text(Reasoning: hm|hm)", "Text(a)", "Text(ab)", "ToolCall(c1,f,{},0)", "Finish u=1/2/3"}));

    auto seen = std::make_shared<Strings>();
    llm::ChatModelOptions options;
    options.stream_observer = std::make_shared<llm::SharedStreamObserver>(std::make_unique<Recorder>(seen));
    auto observed = deepseek_client(mock.url(), with_model("deepseek-reasoner", true), options);
    auto reply = run(generate(observed));
    ASSERT_TRUE(reply) << reply.error().text();
    // The observer sees the reasoning first, then the growing answer, and last the name of the
    // called tool.
    EXPECT_EQ(*seen, (Strings{"Reasoning: hm", "a", "ab", "f"}));
    // Neither the reasoning nor the finish blanks the reply.
    EXPECT_EQ(reply->generation, "ab");
    ASSERT_TRUE(reply->tool_calls);
    EXPECT_EQ(reply->tool_calls->at(0).function.name, "f");
}
