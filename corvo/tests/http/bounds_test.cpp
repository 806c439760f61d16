// What a hostile reply can make the HTTP client hold: a JSON reply's decoded body (a gzip bomb), an
// event stream's line or event, an error body long or without end. Each is refused with its own
// error while the process's memory stays far below what the reply would take.

#include "mock_backend.hpp"
#include "support.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvo::http_test {

// The request body for the stream tests. They fill in the task id and leave both optional members
// empty, since the replies under test come from the script and not from what was asked.
struct BoundsBody {
    std::string task_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(BoundsBody, (), (task_id, request_seq, queue_id))

}  // namespace corvo::http_test

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t mib = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default).
constexpr std::uint64_t memory_bound = (300 + 256) * mib;
#else
// Well above the 64 MiB default for a JSON body, to leave room for the server and buffers in the
// same process, yet far below the 1024 MiB bomb and the 3 GB line, so a client that kept either
// whole would fail the check.
constexpr std::uint64_t memory_bound = 300 * mib;
#endif

std::shared_ptr<HTTPClient> client_for(const std::string& base, std::uint64_t header_timeout = 30,
                                       std::uint64_t sse_timeout = 30) {
    LlmApiPaths paths;
    paths.base_url = paths.dcdn_base_url = base;
    HTTPTimeoutConfig t;
    t.http_response_header_timeout = header_timeout;
    t.http_sse_stream_timeout = sse_timeout;
    t.http_sse_no_event_timeout = 0;
    auto client = std::make_shared<HTTPClient>(ClientContext{}, paths, fixed_http_settings(false, t));
    // Each client gets a cache of its own, so tests do not share connections through it.
    client->transport = plain_transport(std::make_shared<PlainClientCache>(
        corvo::base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
    return client;
}

// The explicit length matters: the header has zero bytes in it, and without a length the string
// would stop at the first one and keep three bytes of the ten.
const std::string gzip_header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// One MiB of zeros as a self-contained piece of deflate blocks ending on a full flush, about 1 kB.
std::string deflated_mib_of_zeros() {
    z_stream z{};
    // Negative window bits ask zlib for raw deflate data with no header or trailer, so the piece
    // can be placed between a hand-made header and trailer any number of times.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(mib, '\0');
    // The bound from deflateBound is promised for finishing a stream, not for flushing it; the
    // extra 64 bytes leave room for the flush marker.
    std::string piece(deflateBound(&z, mib) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    // A full flush ends on a byte boundary and forgets the earlier data, so the next piece never
    // refers back into this one. Without that, repeating the same bytes would not be sound deflate
    // data.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    piece.resize(piece.size() - z.avail_out);
    deflateEnd(&z);
    return piece;
}

// A gzip body of `mebibytes` MiB of zeros: one piece made once stands for every MiB.
std::string gzip_of_zeros(std::uint64_t mebibytes) {
    const std::string zeros(mib, '\0');
    const std::string piece = deflated_mib_of_zeros();
    // The checksum must cover the decoded bytes, which may run to a gigabyte. It is taken once
    // over a single MiB and then joined to itself: for 3 MiB the loop runs twice. The count must
    // be at least 1, because the running value starts as that of the first MiB.
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = one;
    for (std::uint64_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(mib));
    // For 1024 MiB this is 1073741824, which fits; at 4096 MiB it would wrap to 0, as the format
    // expects.
    const std::uint32_t size = static_cast<std::uint32_t>(mebibytes * mib);  // modulo 2^32, as gzip keeps it

    std::string out = gzip_header;
    out.reserve(out.size() + piece.size() * mebibytes + 16);
    for (std::uint64_t i = 0; i < mebibytes; ++i) out += piece;
    out += std::string("\x03\x00", 2);  // the last block, empty
    // The trailer is the checksum and then the size, each with its lowest byte first. With the two
    // bytes of the last block that makes 10 more bytes, within the 16 reserved above.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}

Step reply(int status, std::vector<Chunk> chunks, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Step s;
    s.status = status;
    s.headers = std::move(headers);
    s.chunks = std::move(chunks);
    return s;
}

asio::awaitable<std::vector<SseStreamItem>> drain(SseEventStream& stream) {
    std::vector<SseStreamItem> items;
    // A failure is kept as an item like any event, so callers find it as the last element. The
    // loop ends when the stream has nothing more to give, and the stream must outlive this
    // coroutine because it is held by reference.
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return items;
        items.push_back(std::move(*item));
    }
}

// What the budget holds once the finished transfers are gone: a transfer's state ends on the
// client's thread, possibly just after its reader returned.
std::size_t held_when_settled(const BodyBudget& budget) {
    // Polls every 5 ms for up to 30 seconds. On a time-out it returns what is still held, so the
    // caller's comparison with zero shows the amount left over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (budget.held() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return budget.held();
}

std::vector<SseStreamItem> run_stream(const std::shared_ptr<HTTPClient>& client) {
    auto stream = spawn_event_stream(client, "POST", "api/agent/v3/create_agent_task",
                                     stream_body(BoundsBody{"t", std::nullopt, std::nullopt}));
    // Blocks until the stream has ended, which keeps the local stream alive while the coroutine
    // reads it. Tests that want several streams at once need a thread for each.
    return run(drain(stream));
}

}  // namespace

TEST(BodyBounds, GzipBombIsRefusedAtTheDefaultJsonBound) {
    MockBackend server;
    const std::string bomb = gzip_of_zeros(1024);
    EXPECT_LT(bomb.size(), 2 * mib);
    server.script({reply(200, {{0ms, bomb}}, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}})});
    // Removes any value set in the environment, so the default of 64 MiB, the 67108864 in the
    // message below, is the one tested.
    corvo::http_test::ScopedEnv unset("CORVO_HTTP_MAX_JSON_BODY_BYTES", std::nullopt);
    auto client = client_for(server.url());
    // Made after the bomb is built, so that building it comes before the measured span.
    PeakMemory memory;
    auto reply = run(fetch<boost::json::value>(*client, "api/x", "POST", boost::json::object{}));
    const auto growth = memory.growth();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "response body exceeds the limit of 67108864 bytes");
    EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
    EXPECT_EQ(server.requests().size(), 1u) << "a refused body is not fetched again";
}

// Many calls at once against a back end whose every body inflates without end: each fails with the
// bound's error, and the decoded bytes they held together stayed within one bound, not one each.
TEST(BodyBounds, ConcurrentGzipBombsShareOneBudget) {
    MockBackend server;
    const std::string piece = deflated_mib_of_zeros();
    // A chunk's third value is how often it is sent, and 0 repeats it without end. The gzip header
    // goes out once, in the first chunk, and the body never reaches a trailer.
    server.script({reply(200, {{0ms, gzip_header + piece}, {0ms, piece, 0}},
                         {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}})});
    corvo::http_test::ScopedEnv unset("CORVO_HTTP_MAX_JSON_BODY_BYTES", std::nullopt);
    const std::uint64_t bound = 64 * mib;
    auto client = client_for(server.url());
    auto& budget = decoded_body_budget();
    // The result is dropped on purpose: this clears the peak left by earlier tests, so the later
    // reading speaks for these calls.
    budget.take_peak();
    PeakMemory memory;
    constexpr int calls = 16;
    std::vector<std::future<std::expected<boost::json::value, HTTPRequestError>>> replies;
    // All calls are started before the first result is awaited, so their transfers overlap.
    // Sixteen separate bounds of 64 MiB would allow 1024 MiB in total, while the shared budget
    // allows 64.
    for (int i = 0; i < calls; ++i)
        replies.push_back(asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()),
                                         fetch<boost::json::value>(*client, "api/x", "POST", boost::json::object{}),
                                         asio::use_future));
    for (auto& reply : replies) {
        auto got = reply.get();
        ASSERT_FALSE(got);
        // The reader's own read refuses the bytes, or the transfer does before them.
        EXPECT_NE(got.error().message.find("response body exceeds the limit of 67108864 bytes"), std::string::npos)
            << got.error().message;
    }
    const auto growth = memory.growth();
    const auto peak = budget.take_peak();
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(calls));
    // The peak is checked from both sides. The upper limit shows that the calls share one bound;
    // the lower one, 32 MiB, keeps the test from passing when little was read or the bytes were
    // not counted.
    EXPECT_LE(peak, bound) << peak / mib << " MiB held at once";
    EXPECT_GT(peak, bound / 2) << "the calls read their bodies";
    EXPECT_EQ(held_when_settled(budget), 0u) << "every call gave its part back";
    EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
}

// Event streams at once whose one line inflates without end: each ends with the line bound's error,
// and the lines they held together, in the budget's own accounting, stayed within one JSON body
// bound (24 lines of the 16 MiB line bound would be six times that), as did the process's memory.
TEST(BodyBounds, ConcurrentEndlessEventLinesShareOneBudget) {
    MockBackend server;
    const std::string piece = deflated_mib_of_zeros();
    server.script({reply(200, {{0ms, gzip_header + piece}, {0ms, piece, 0}},
                         {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}})});
    corvo::http_test::ScopedEnv unset_line("CORVO_HTTP_MAX_EVENT_LINE_BYTES", std::nullopt);
    corvo::http_test::ScopedEnv unset_json("CORVO_HTTP_MAX_JSON_BODY_BYTES", std::nullopt);
    auto client = client_for(server.url());
    auto& budget = decoded_body_budget();
    budget.take_peak();
    PeakMemory memory;
    constexpr int streams = 24;
    std::vector<std::future<std::vector<SseStreamItem>>> ends;
    // Each stream blocks its thread until it ends. The async policy is needed because a deferred
    // task would run inside get, one after another, and the streams would never compete for the
    // budget.
    for (int i = 0; i < streams; ++i)
        ends.push_back(std::async(std::launch::async, [&client] { return run_stream(client); }));
    for (auto& end : ends) {
        auto items = end.get();
        // The single item is the error: the line of zeros never reaches a line break, so no event
        // comes before it.
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        // The line's own bound, or the body bound of the transfer that holds more than its share.
        const std::string& message = items[0].error().message;
        EXPECT_TRUE(message.find("exceeds the limit of 16777216 bytes") != std::string::npos ||
                    message.find("exceeds the limit of 67108864 bytes") != std::string::npos)
            << message;
    }
    const auto growth = memory.growth();
    const auto peak = budget.take_peak();
    EXPECT_LE(peak, 64 * mib) << peak / mib << " MiB held at once";
    // More than one line's bound of 16 MiB, so the peak must come from several streams counted
    // together.
    EXPECT_GT(peak, 16 * mib) << "the lines count in the budget";
    EXPECT_EQ(held_when_settled(budget), 0u);
    EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
}

TEST(BodyBounds, JsonRepliesUpToTheBoundAreRead) {
    corvo::http_test::ScopedEnv bound("CORVO_HTTP_MAX_JSON_BODY_BYTES", "1000");
    struct Case {
        std::string body;
        bool gzip;
        std::optional<std::string> error;
    };
    // The text around the filler is 8 bytes, 6 before and 2 after, so 992 gives exactly 1000 and
    // 993 gives 1001, the first size to be refused.
    const std::string fits = R"({"a":")" + std::string(992, 'x') + R"("})";  // 1000 bytes
    const std::string over = R"({"a":")" + std::string(993, 'x') + R"("})";
    const Case cases[] = {
        {fits, false, std::nullopt},
        {over, false, "response body exceeds the limit of 1000 bytes"},
        {over, true, "response body exceeds the limit of 1000 bytes"},  // the decoded size counts
    };
    for (const auto& c : cases) {
        MockBackend server;
        std::string sent = c.body;
        std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
        if (c.gzip) {
            // compressBound allows for the smaller zlib wrapper; the extra 32 bytes cover the
            // larger gzip header and trailer.
            uLongf len = compressBound(static_cast<uLong>(sent.size())) + 32;
            std::string packed(len, '\0');
            z_stream z{};
            // Window bits of 31 are the usual 15 plus 16, which makes zlib write the gzip header
            // and trailer itself.
            deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
            z.next_in = reinterpret_cast<Bytef*>(sent.data());
            z.avail_in = static_cast<uInt>(sent.size());
            z.next_out = reinterpret_cast<Bytef*>(packed.data());
            z.avail_out = static_cast<uInt>(packed.size());
            ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
            packed.resize(packed.size() - z.avail_out);
            deflateEnd(&z);
            // The packed body must be under the bound; otherwise the refusal could come from the
            // size sent and would say nothing about the decoded size.
            ASSERT_LT(packed.size(), 1000u);
            sent = packed;
            headers.emplace_back("Content-Encoding", "gzip");
        }
        server.script({reply(200, {{0ms, sent}}, headers)});
        auto got = run(fetch<boost::json::value>(*client_for(server.url()), "api/x", "POST", boost::json::object{}));
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, boost::json::parse(c.body));
        }
    }
}

TEST(BodyBounds, EventLinesAndEventsPastTheBoundEndTheStreamWithAnError) {
    struct Case {
        const char* what;
        std::optional<std::string> bound;  // nothing: the default
        std::vector<Chunk> chunks;
        std::size_t events;                 // delivered before the failure
        std::optional<std::string> error;  // nothing: the stream ends with its final event
    };
    const std::string done = "event: done\ndata: {}\n\n";
    // In the second case each line is 1007 bytes, far below 65536, and no blank line closes the
    // event, so the event's total passes the bound, at the 66th line. In the third the line is 6 +
    // 65530 = 65536 bytes, exactly the bound, and passes; with the final event that makes two
    // items.
    const Case cases[] = {
        {"a line of 3 GB at the default bound",
         std::nullopt,
         {{0ms, "event: delta\ndata: {}\n\n"}, {0ms, "data: "}, {0ms, std::string(mib, 'x'), 3072}},
         1,
         "event stream line or event exceeds the limit of 16777216 bytes"},
        {"an event of endless short data lines",
         "65536",
         {{0ms, "data: " + std::string(1000, 'y') + "\n", 0}},
         0,
         "event stream line or event exceeds the limit of 65536 bytes"},
        {"lines and events at the bound pass",
         "65536",
         {{0ms, "data: " + std::string(65530, 'z') + "\n\n"}, {0ms, done}},
         2,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corvo::http_test::ScopedEnv bound("CORVO_HTTP_MAX_EVENT_LINE_BYTES", c.bound);
        MockBackend server;
        Step step = reply(200, c.chunks, {{"Content-Type", "text/event-stream"}});
        // The server stalls after its last chunk instead of closing, so the end must come from the
        // client's side: from the final event, or from refusing the data.
        step.end = Step::End::stall;
        server.script({step});
        PeakMemory memory;
        auto items = run_stream(client_for(server.url()));
        const auto growth = memory.growth();
        EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
        if (!c.error) {
            ASSERT_EQ(items.size(), c.events);
            for (const auto& item : items) EXPECT_TRUE(item);
            continue;
        }
        // The events delivered before the failure are still handed over, and the error follows
        // them as one more item.
        ASSERT_EQ(items.size(), c.events + 1);
        for (std::size_t i = 0; i < c.events; ++i) EXPECT_TRUE(items[i]);
        ASSERT_FALSE(items.back());
        EXPECT_EQ(items.back().error().code, 992);
        EXPECT_EQ(items.back().error().message, *c.error);
        EXPECT_EQ(server.requests().size(), 1u) << "a refused stream is not tried again";
        // The client must also drop the connection; otherwise the server would go on sending the
        // rest of the line.
        EXPECT_EQ(server.wait_for_disconnects(1), 1u);
    }
}

TEST(BodyBounds, ErrorBodiesKeepTheirFirstBytes) {
    MockBackend server;
    // 200 MB of error text in 1 MiB chunks; its first bytes are a JSON start that cannot parse.
    server.script({reply(500, {{0ms, "{\"message\":\"" + std::string(mib - 12, 'e')}, {0ms, std::string(mib, 'e'), 199}})});
    corvo::http_test::ScopedEnv unset("CORVO_HTTP_MAX_ERROR_BODY_BYTES", std::nullopt);
    PeakMemory memory;
    auto items = run_stream(client_for(server.url()));
    const auto growth = memory.growth();
    EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    const auto& e = items[0].error();
    EXPECT_EQ(e.kind, HTTPRequestError::Kind::request);
    EXPECT_EQ(e.status_code, 500);
    // The kept text counts the same 12 bytes within its 65536. Its JSON string is never closed, so
    // no message member can be read from it and the raw text itself becomes the message.
    const std::string kept = "{\"message\":\"" + std::string(65536 - 12, 'e');
    EXPECT_EQ(e.message, kept + "... (error body cut to its first 65536 bytes)");
}

TEST(BodyBounds, EndlessErrorBodyIsCutOffByTheReadLimit) {
    MockBackend server;
    server.script({reply(503, {{0ms, std::string(64 * 1024, 'e'), 0}})});
    PeakMemory memory;
    const auto started = Clock::now();
    // The header limit stays at 30 and the stream limit is 1. The 20-second check below is under
    // the first, so the test fails if the header limit is what ends the read.
    auto items = run_stream(client_for(server.url(), 30, 1));
    EXPECT_LT(Clock::now() - started, 20s);
    const auto growth = memory.growth();
    EXPECT_LT(growth, memory_bound) << growth / mib << " MiB";
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    // The status arrived before the body ran out of time, so it is kept in the error although the
    // message tells of the deadline.
    EXPECT_EQ(items[0].error().status_code, 503);
    EXPECT_EQ(items[0].error().message, "deadline has elapsed");
    EXPECT_EQ(server.wait_for_disconnects(1), 1u);
}

TEST(ErrorBodyText, CutsOnWholeCharactersAndSaysSo) {
    struct Case {
        std::size_t limit;
        std::vector<std::string> parts;
        std::string text;
    };
    // The limit holds across parts: "abcd" and "efgh" fill the 8 bytes and "ij" is dropped. A text
    // of exactly 8 bytes gets no notice. In "abcdef€" the cut leaves two of the sign's three
    // bytes, so six letters remain, yet the notice still names the limit of 8. In "abcde€z" the
    // sign ends right at the limit and stays whole.
    const Case cases[] = {
        {8, {"short"}, "short"},
        {8, {"exactly8"}, "exactly8"},
        {8, {"abcd", "efgh", "ij"}, "abcdefgh... (error body cut to its first 8 bytes)"},
        // "é" is two bytes and "€" three: a cut inside either drops its first bytes.
        {8, {"abcdefg\xc3\xa9"}, "abcdefg... (error body cut to its first 8 bytes)"},
        {8, {"abcdef\xe2\x82\xac"}, "abcdef... (error body cut to its first 8 bytes)"},
        {8, {"abcde\xe2\x82\xacz"}, "abcde\xe2\x82\xac... (error body cut to its first 8 bytes)"},
    };
    for (const auto& c : cases) {
        ErrorBodyText body(c.limit);
        for (const auto& p : c.parts) body.add(p);
        EXPECT_EQ(body.text(), c.text);
    }
}

TEST(EventStreamTrace, TraceHeaderOnlyWhenTheCallerHasASpan) {
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        MockBackend server;
        server.script({sse({"event: done\ndata: {}\n\n"})});
        std::optional<corvo::base::Span> span;
        // Declared after the span so that it is destroyed first: the span is left before it ends,
        // and the guard never outlives what it refers to.
        std::optional<corvo::base::Span::Enter> enter;
        if (traced) {
            span.emplace("caller");
            // The span must be entered before the stream is started, as the request is expected to
            // carry the trace id of the caller's current span.
            enter.emplace(*span);
        }
        auto items = run_stream(client_for(server.url()));
        ASSERT_EQ(items.size(), 1u);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        if (traced) EXPECT_EQ(requests[0].header("X-Custom-Trace-Id"), span->trace_id());
        else EXPECT_FALSE(requests[0].header("X-Custom-Trace-Id"));
    }
}
