// The limits of a model provider call against hostile replies on 127.0.0.1: the whole call's time
// limit beside the idle one (a reply dripping a byte at a time), an event too long for the bound,
// a body cut inside an event, error bodies long or without end; and the same limits on the
// connection test. Memory is watched while the replies are read.

#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "infrastructure/llm_client/connection_test.hpp"
#include "infrastructure/llm_client/llm_client.hpp"
#include "model_client/support.hpp"
#include "http/mock_backend.hpp"
#include "http/support.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace corvo::model_client_test {
namespace {

using namespace llm_client;
using namespace std::chrono_literals;
using http_test::Chunk;
using http_test::PeakMemory;
using http_test::ScopedEnv;
using http_test::Step;
using Clock = std::chrono::steady_clock;

// Runs model calls and connection tests against a scripted backend and checks that each bad reply
// ends in the expected text, within bounds on time and memory. The fixture points one client at
// the backend; a case scripts its reply, then run_chat starts the call and drains the stream into
// short strings to compare. Elapsed time, peak memory growth and closed connections are measured
// around the call where the case is about them. A reply has to be scripted before the call that
// reads it, and an environment bound set before that call too.
constexpr std::uint64_t mib = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default).
constexpr std::uint64_t memory_bound = (300 + 256) * mib;
#else
// About a tenth of the 3 GiB line sent below, so a client that kept that whole line in memory
// would go over it.
constexpr std::uint64_t memory_bound = 300 * mib;
#endif

// A failed item becomes text just like a good one, so a stream that yields one chunk and then
// breaks compares as a list of two entries. A chunk with a stop_reason shows only that reason.
std::string limits_shown(const ChunkItem& item) {
    if (!item) return "error " + std::to_string(item.error().status_code()) + ": " + item.error().display();
    return item->stop_reason.empty() ? "chunk" : "stop " + item->stop_reason;
}

// Error bodies and model lists built here are labelled as event streams too; only the status and
// the bytes tell the cases apart.
Step reply(int status, std::vector<Chunk> chunks, Step::End end = Step::End::finish) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "text/event-stream");
    s.chunks = std::move(chunks);
    s.end = end;
    return s;
}

const std::string done_event = "data: [DONE]\n\n";
// The closing blank line completes the event, so it drains as one "chunk" entry. It has no
// finish_reason, so it gives no stop entry.
const std::string content_event =
    "data: " R"({"id":"i","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"content":"x"}}]})"
    "\n\n";

class ModelCallLimits : public ::testing::Test {
protected:
    // The idle limit of 10 s is longer than the 800 to 1500 ms totals set by the whole-call cases,
    // so it cannot be what ends them in time. decrypt returns its input unchanged, which lets
    // plain words serve as stored keys.
    void SetUp() override {
        client.base_url = backend.url() + "/v1/";
        client.ak = "key";
        client.sk = "secret";
        client.region = "us-west-2";
        client.bedrock.runtime = backend.url() + "/{region}/";
        client.http = std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
        client.timeouts.connect = 5s;
        client.timeouts.between_reads = 10s;
        client.timeouts.total = 20s;
        client.decrypt = [](std::string_view t) -> std::expected<std::string, std::string> { return std::string(t); };
    }

    LLMClientRequest request(std::string provider) {
        LLMClientRequest r;
        r.provider = std::move(provider);
        r.model.model = "m1";
        r.model.stream = true;
        r.model.messages = {message("user", std::string("hi"))};
        return r;
    }

    // Failure comes at two levels. A call that never gets as far as a stream returns the
    // unexpected value; a stream that breaks later still returns a list, with the error as one of
    // its strings. The callback writes to the fixture under its lock, so the fixture must outlive
    // the call.
    std::expected<std::vector<std::string>, LLMClientError> run_chat(std::string provider) {
        auto stream = http_test::run(chat(client, request(std::move(provider)), [this](telemetry::LLMClientMetricsParams p) {
            std::lock_guard lock(m);
            records.push_back(std::move(p));
        }));
        if (!stream) return std::unexpected(stream.error());
        return http_test::run(drain(std::move(*stream), limits_shown));
    }

    http_test::MockBackend backend;
    LLMClient client;
    std::mutex m;
    std::vector<telemetry::LLMClientMetricsParams> records;
};

// The first 12 bytes of an event stream message are its two lengths and their checksum. They
// announce 12 + 100000 + 4 = 100016 bytes, while a byte every 100 ms adds only about 15 before the
// 1500 ms limit, so the message cannot complete.
TEST_F(ModelCallLimits, WholeCallLimitEndsARepliesThatKeepsDripping) {
    // The prelude of a Bedrock message that never completes.
    const std::string prelude = encode_event_stream_message({}, std::string(100000, 'p')).substr(0, 12);
    struct Case {
        const char* what;
        std::string provider;
        Step step;
        std::chrono::milliseconds total;
        std::expected<std::vector<std::string>, std::string> outcome;  // the items, or the call's failure
    };
    // A byte every 100 ms: never idle for long, never done.
    const Chunk drip{100ms, ":", 0};
    Step no_head;
    no_head.mode = Step::Mode::no_head;
    // Where the limit shows depends on how far the call got: once a stream is open it is an error
    // item in the list, before that it fails the call. The endless 500 body still reports its
    // status, with a fixed text in place of the unfinished body.
    const Case cases[] = {
        {"an event stream dripping after one event", "openai", reply(200, {{0ms, content_event}, drip}), 1500ms,
         std::vector<std::string>{"chunk",
                                  "error 992: Custom model returns failure Transport error: the call took longer than "
                                  "1500 ms"}},
        {"a Bedrock stream dripping", "aws", reply(200, {{0ms, prelude}, drip}), 1500ms,
         std::vector<std::string>{"error 992: Custom model returns failure request has timed out"}},
        {"no response head", "openai", no_head, 800ms, std::unexpected(std::string("the call took longer than 800 ms"))},
        {"an error body without end", "openai", reply(500, {drip}), 1500ms,
         std::unexpected(std::string("HTTP status 500: unknow error"))},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.script({c.step});
        client.timeouts.total = c.total;
        // The backend is shared by all the cases, so its disconnect count keeps adding up and the
        // expected number grows by one per call.
        ++calls;
        const auto started = Clock::now();
        auto got = run_chat(c.provider);
        const auto took = Clock::now() - started;
        EXPECT_GE(took, c.total);
        // The slack stays under the 10 s idle limit: with a total of 1500 ms the ceiling is 9.5 s,
        // so a silent reply ended by the idle limit would miss it.
        EXPECT_LT(took, c.total + 8s);
        if (c.outcome) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.outcome);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), c.outcome.error());
        }
        EXPECT_EQ(backend.wait_for_disconnects(calls), calls);
    }
}

TEST_F(ModelCallLimits, EventPastTheBoundAndCutEventsAreErrors) {
    struct Case {
        const char* what;
        std::optional<std::string> bound;  // nothing: the default
        std::vector<Chunk> chunks;
        std::vector<std::string> items;
    };
    // The default bound is 16 MiB, passed early in the 3072 MiB line. In the second case no single
    // line is too long, but with no blank line they all belong to one event: 65 lines of 1000
    // characters fit in 65536 and the 66th does not. The last two cases differ only in whether the
    // final event was closed.
    const Case cases[] = {
        {"a line of 3 GB at the default bound",
         std::nullopt,
         {{0ms, content_event}, {0ms, "data: "}, {0ms, std::string(mib, 'x'), 3072}},
         {"chunk", "error 992: Custom model returns failure Transport error: an event stream line or event exceeds "
                   "the limit of 16777216 bytes"}},
        {"an event of endless data lines",
         "65536",
         {{0ms, "data: " + std::string(1000, 'y') + "\n", 0}},
         {"error 992: Custom model returns failure Transport error: an event stream line or event exceeds the limit "
          "of 65536 bytes"}},
        {"a body that ends inside an event",
         std::nullopt,
         {{0ms, content_event}, {0ms, "data: {\"par"}},
         {"chunk", "error 992: Custom model returns failure Transport error: the event stream ended inside an event"}},
        {"a body that ends after its last event", std::nullopt, {{0ms, content_event}, {0ms, done_event}},
         {"chunk", "stop [DONE]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv bound("CORVO_HTTP_MAX_EVENT_LINE_BYTES", c.bound);
        backend.script({reply(200, c.chunks)});
        // Started after the reply is scripted and read right after the call, so that the growth
        // belongs to the call.
        PeakMemory memory;
        auto got = run_chat("openai");
        const auto growth = memory.growth();
        EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, c.items);
    }
}

TEST_F(ModelCallLimits, ErrorBodiesKeepTheirFirstBytes) {
    // Unset explicitly, so a value in the developer's environment cannot replace the 65536 default
    // that the expected text names.
    ScopedEnv unset("CORVO_HTTP_MAX_ERROR_BODY_BYTES", std::nullopt);
    const std::string cut = "... (error body cut to its first 65536 bytes)";
    for (std::string provider : {"openai", "aws"}) {
        SCOPED_TRACE(provider);
        // 200 MB of error text.
        backend.script({reply(500, {{0ms, std::string(mib, 'e'), 200}})});
        PeakMemory memory;
        auto got = run_chat(provider);
        const auto growth = memory.growth();
        EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
        ASSERT_FALSE(got);
        // The chat road says the status first; the Bedrock road has its own texts.
        EXPECT_EQ(got.error().display(), (provider == "openai" ? "HTTP status 500: " : "") + std::string(65536, 'e') + cut);
    }
}

// An error body without end is read only as far as its kept part: the call fails at once with it,
// not at the call's deadline.
TEST_F(ModelCallLimits, AnEndlessErrorBodyEndsOnceItsKeptPartIsFull) {
    ScopedEnv bound("CORVO_HTTP_MAX_ERROR_BODY_BYTES", "2048");
    // Twice the 30 s allowed below, so a call that ended only at its deadline would fail the
    // check. The third chunk of 1000 bytes already passes the 2048 kept.
    client.timeouts.total = 60s;
    for (std::string provider : {"openai", "aws"}) {
        SCOPED_TRACE(provider);
        backend.script({reply(500, {{1ms, std::string(1000, 'e'), 0}})});
        const auto started = Clock::now();
        auto got = run_chat(provider);
        EXPECT_LT(Clock::now() - started, 30s);
        ASSERT_FALSE(got);
        // Searched for as a part of the text, because the two providers put different words before
        // the body.
        EXPECT_NE(got.error().display().find(std::string(2000, 'e') + "... (error body cut to its first 2048 bytes)"),
                  std::string::npos)
            << got.error().display();
    }
}

TEST_F(ModelCallLimits, ConnectionTestHasTheSameLimits) {
    struct Case {
        const char* what;
        Step step;
        std::chrono::milliseconds total;
        std::string error_msg;
    };
    // The first body is 9 + 2000 + 2 = 2011 bytes of well-formed JSON, so its size is the only
    // thing over a limit. The second gathers about 10 bytes in its second, far below 1000, so only
    // the time limit can end it.
    const Case cases[] = {
        {"a model list past the bound", reply(200, {{0ms, R"({"data":[)" + std::string(2000, ' ') + "]}"}}), 20s,
         "response body exceeds the limit of 1000 bytes"},
        {"a model list that keeps dripping", reply(200, {{100ms, " ", 0}}), 1000ms,
         "the call took longer than 1000 ms"},
    };
    ScopedEnv bound("CORVO_HTTP_MAX_JSON_BODY_BYTES", "1000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.script({c.step});
        // The limit's text is checked through the reported record, since the returned error is
        // checked only for its kind. The reporter is passed by reference and must outlive the
        // call.
        struct Reporter final : MetricsReporter {
            std::vector<telemetry::LLMClientMetricsParams> records;
            void report_request(const telemetry::LLMClientMetricsParams& r) override { records.push_back(r); }
        } reporter;
        ConnectionRecord record;
        record.api_key = "key";
        record.base_url = backend.url() + "/v1";
        record.client = client.http;
        record.timeouts.total = c.total;
        const auto started = Clock::now();
        auto got = http_test::run(test_connection(record, "openai", "m1", reporter));
        EXPECT_LT(Clock::now() - started, c.total + 8s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, LlmClientError::Kind::request_failed);
        ASSERT_EQ(reporter.records.size(), 1u);
        EXPECT_EQ(reporter.records[0].error_msg, c.error_msg);
    }
}

}  // namespace
}  // namespace corvo::model_client_test
