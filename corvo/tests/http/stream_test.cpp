/*
 * Runs event streams against a scripted HTTP server. The stream tests script the replies, spawn a
 * stream, take its items, then check both the items and the requests the server recorded. An item
 * is an event or a failure, and an empty result from next() is the end of the stream. Wrapper
 * transports sit between the retry loop and the plain transport to fake resolver failures or to
 * report the host road, which has its own retry rules. Client settings such as pacing, sealer and
 * backup URL are changed after the client is built but before the stream is spawned.
 */
#include "mock_backend.hpp"
#include "support.hpp"

#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvo::http_test {

// A small request body: one field of its own and the two that the stream sets for each attempt.
// Absent fields are encoded as null, hence "queue_id":null in the expected JSON bodies.
struct TaskBody {
    std::string task_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(TaskBody, (), (task_id, request_seq, queue_id))
constexpr json::RecordOptions corvo_json_options(const TaskBody*) { return {.null_for_absent = true}; }

// Sequence and queue id stay empty here, so whatever the server receives in them was set by the
// stream.
inline TaskBody task(std::string id) { return TaskBody{std::move(id), std::nullopt, std::nullopt}; }

}  // namespace corvo::http_test

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A final event. On the plain road the stream ends with it; on the host road reading goes on until
// the server closes the reply.
const std::string done_event = "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";

// The lookup always answers that there is no proxy, so the proxy settings of the machine cannot
// change a test's result.
std::shared_ptr<PlainClientCache> no_proxy_cache() {
    return std::make_shared<PlainClientCache>(corvo::base::task_runtime().executor(),
                                              [] { return std::optional<std::string>(); });
}

// The values are in seconds. With `no_event` at 0 a broken read ends a plain stream outside queue
// mode with a failure; a value above 0 lets it reconnect and resume.
HTTPTimeoutConfig timeouts(std::uint64_t header = 5, std::uint64_t sse = 5, std::uint64_t no_event = 0) {
    HTTPTimeoutConfig t;
    t.http_response_header_timeout = header;
    t.http_sse_stream_timeout = sse;
    t.http_sse_no_event_timeout = no_event;
    return t;
}

// Both URLs get the same base, so a test of the switch to the backup must set `dcdn_base_url`
// itself afterwards. The default transport is made anew at each call, so clients built this way do
// not share a cache. The token and the app id come back as request headers in the tests.
std::shared_ptr<HTTPClient> client_for(const std::string& base, HTTPTimeoutConfig t = timeouts(),
                                       std::shared_ptr<StreamTransport> transport = plain_transport(no_proxy_cache())) {
    LlmApiPaths paths;
    paths.base_url = base;
    paths.dcdn_base_url = base;
    paths.app_id = "app-1";
    ClientContext context;
    context.user_info.token = "tok";
    auto client = std::make_shared<HTTPClient>(context, paths, fixed_http_settings(false, t));
    client->transport = std::move(transport);
    return client;
}

// A failure is collected like any other item and does not stop the loop; only the empty result
// does. The stream is held by reference and must outlive this coroutine.
asio::awaitable<std::vector<SseStreamItem>> drain(SseEventStream& stream) {
    std::vector<SseStreamItem> items;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return items;
        items.push_back(std::move(*item));
    }
}

// Blocks until the stream ends, so it suits only scripts that lead to an end; tests of an open
// stream call next() themselves. The path and the task id "t" are fixed, and the expected targets
// and bodies rely on them.
std::vector<SseStreamItem> run_stream(const std::shared_ptr<HTTPClient>& client, std::optional<StreamRequestOptions> options = std::nullopt,
                                      std::string method = "POST") {
    auto stream = spawn_event_stream(client, std::move(method), "/api/agent/v3/create_agent_task",
                                     stream_body(task("t")), std::move(options));
    return run(drain(stream));
}

// Puts events and failures into one comparable list: a delta followed by failure code 992 becomes
// {"delta", "failure 992"}.
std::vector<std::string> event_names(const std::vector<SseStreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i ? i->event : "failure " + std::to_string(i.error().code));
    return out;
}

// Throws when the recorded body is not valid JSON, which fails the test.
boost::json::value body_of(const RecordedRequest& r) { return boost::json::parse(r.body); }

}  // namespace

TEST(EventStream, SendsCommonHeadersOneRequestIdAndTheBody) {
    MockBackend server;
    server.script({sse({"event: delta\ndata: {\"t\":1}\n\n", done_event})});
    StreamRequestOptions options;
    options.headers = HeaderMap{};
    options.headers->insert("X-Tunnel-ID", "tunnel-1");
    // A content type given by the caller must reach the server as it is, with its charset.
    options.headers->insert("Content-Type", "application/json; charset=utf-8");
    // The base URL ends in a slash and the path begins with one; the target checked below shows
    // that they are joined with a single slash.
    auto items = run_stream(client_for(server.url() + "/"), options);
    EXPECT_EQ(event_names(items), (std::vector<std::string>{"delta", "done"}));
    ASSERT_TRUE(items[0]);
    EXPECT_EQ(items[0]->data, "{\"t\":1}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/agent/v3/create_agent_task");
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(r.header("X-Request-ID").value_or("").size(), 36u);
    EXPECT_EQ(r.header("X-Request-ID"), r.header("X-Vemo-Request-ID"));
    EXPECT_EQ(r.header("X-Tunnel-ID"), "tunnel-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("X-APP-ID"), "app-1");
    EXPECT_EQ(r.header("x-ide-token"), "tok");
    // The first attempt has nothing to resume from, so the header must be absent rather than
    // empty.
    EXPECT_FALSE(r.header("Last-Event-ID"));
    EXPECT_EQ(body_of(r), boost::json::parse(R"({"task_id":"t","request_seq":1,"queue_id":null})"));
}

TEST(EventStream, ResumesAfterABrokenReadWithTheLastEventId) {
    struct Case {
        std::vector<std::string> first;
        std::vector<std::string> expected_items;
        std::string last_event_id;
    };
    const Case cases[] = {
        // A close in the middle of an event: the cut event is dropped.
        {{"id: 41\nevent: delta\ndata: a\n\n", "id: 42\nevent: delta\ndata: b\n\n", "id: 43\nevent: delta\nda"},
         {"delta", "delta", "done"},
         "42"},
        {{}, {"done"}, "0"},
    };
    for (const auto& c : cases) {
        MockBackend server;
        // The first connection breaks after its chunks, and the second request gets the final
        // event.
        server.script({sse(c.first, Step::End::abort), sse({done_event})});
        // The third value turns resuming on; with 0 the broken read would end the stream.
        auto items = run_stream(client_for(server.url(), timeouts(5, 5, 5)));
        EXPECT_EQ(event_names(items), c.expected_items);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The id of the last complete event counts: 43 was cut off before its blank line, so 42 is
        // sent. When no event arrived at all, the value is "0".
        EXPECT_EQ(requests[1].header("Last-Event-ID"), c.last_event_id);
        // The attempts of one stream share a request id, while `request_seq` tells them apart.
        EXPECT_EQ(requests[0].header("X-Request-ID"), requests[1].header("X-Request-ID"));
        EXPECT_EQ(body_of(requests[1]).at("request_seq"), 2);
        // Only a lower bound is checked, so a slow machine cannot fail the test.
        EXPECT_GE(requests[1].at - requests[0].at, 400ms);
    }
}

// The counterpart of the resuming test: with the no-event limit at 0 the same kind of break is
// reported at once and no second request is made.
TEST(EventStream, BrokenReadWithoutNoEventTimeoutEndsTheStream) {
    MockBackend server;
    server.script({sse({"event: delta\ndata: a\n\n"}, Step::End::abort)});
    auto items = run_stream(client_for(server.url()));
    ASSERT_EQ(event_names(items), (std::vector<std::string>{"delta", "failure 992"}));
    EXPECT_EQ(items[1].error().kind, HTTPRequestError::Kind::default_error);
    // Only the prefix is fixed; the rest is the transport's own description of the break.
    EXPECT_TRUE(items[1].error().message.starts_with("http request error: ")) << items[1].error().message;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(EventStream, StallAfterTheHeadReconnectsThreeTimesThenTimesOut) {
    MockBackend server;
    server.script({sse({}, Step::End::stall)});
    // Both read limits are 1 second to keep the test short. The one scripted step answers each
    // attempt, so the stream meets the same silence after every head.
    auto items = run_stream(client_for(server.url(), timeouts(5, 1, 1)));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().code, 993);
    EXPECT_EQ(items[0].error().message, "Stream read timeout after 1s");
    // One first attempt and three reconnects.
    EXPECT_EQ(server.requests().size(), 4u);
    // Every abandoned response closed its connection.
    EXPECT_EQ(server.wait_for_disconnects(4), 4u);
}

TEST(EventStream, ErrorStatusesBecomeRequestFailures) {
    struct Case {
        int status;
        std::string body;
        std::int32_t code;
        std::string message;
    };
    // Three ways to read an error body: JSON supplies its own code and message, plain text with
    // the known "check env failed" wording maps to 981, and other text gives code -1 with the body
    // as message.
    const Case cases[] = {
        {500, R"({"message":"busy","code":4003})", 4003, "busy"},
        {400, "check env failed: region", 981, "check env failed: region"},
        {502, "oops", -1, "oops"},
    };
    for (const auto& c : cases) {
        MockBackend server;
        Step step;
        step.status = c.status;
        step.chunks.push_back({0ms, c.body});
        server.script({step});
        auto items = run_stream(client_for(server.url()));
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        const auto& e = items[0].error();
        EXPECT_EQ(e.kind, HTTPRequestError::Kind::request);
        EXPECT_EQ(e.status_code, c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(server.requests().size(), 1u) << "an error status is not retried";
    }
}

// A server that goes quiet must not hold the stream, whether it sends no head at all or an error
// status whose body never comes. None of these waits is retried.
TEST(EventStream, WaitsForHeadAndErrorBodyAreBounded) {
    struct Case {
        Step step;
        bool internal;
        HTTPRequestError::Kind kind;
        std::int32_t code;
    };
    Step no_head;
    no_head.mode = Step::Mode::no_head;
    Step stalled_error;
    stalled_error.status = 503;
    stalled_error.end = Step::End::stall;
    // Without a head the code depends on the kind of user: 995 normally and 994 for an internal
    // one. When the status did arrive, the failure stays a request failure with code -1, although
    // its message is that of the deadline.
    const Case cases[] = {
        {no_head, false, HTTPRequestError::Kind::default_error, 995},
        {no_head, true, HTTPRequestError::Kind::default_error, 994},
        {stalled_error, false, HTTPRequestError::Kind::request, -1},
    };
    for (const auto& c : cases) {
        MockBackend server;
        server.script({c.step});
        auto client = client_for(server.url(), timeouts(1, 1, 0));
        client->context.user_info.is_internal = c.internal;
        auto started = Clock::now();
        auto items = run_stream(client);
        // A generous ceiling over limits of 1 second: it catches a hang and leaves room for a slow
        // machine.
        EXPECT_LT(Clock::now() - started, 8s);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error().kind, c.kind);
        EXPECT_EQ(items[0].error().code, c.code);
        EXPECT_EQ(items[0].error().message, "deadline has elapsed");
        EXPECT_EQ(server.requests().size(), 1u);
        // Giving up must also close the connection, which the server would otherwise keep open.
        EXPECT_EQ(server.wait_for_disconnects(1), 1u);
    }
}

TEST(EventStream, NetworkFailuresRetryWithGrowingPauses) {
    MockBackend server;
    Step close_now;
    // The server closes the connection without a reply, which counts as a network failure and not
    // as a broken stream.
    close_now.mode = Step::Mode::close_now;
    server.script({close_now});
    LogCapture log;
    auto items = run_stream(client_for(server.url()));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().code, 997);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The floors grow by 300 ms from one pause to the next: 250, 550, 850. A constant pause would
    // fail the later checks.
    EXPECT_GE(requests[1].at - requests[0].at, 250ms);
    EXPECT_GE(requests[2].at - requests[1].at, 550ms);
    EXPECT_GE(requests[3].at - requests[2].at, 850ms);
    std::string text = log.text();
    // Attempts are counted from 1 while the bound counts retries, so the line for the fourth and
    // last attempt reads "attempt 4/3".
    for (int i = 1; i <= 4; ++i)
        EXPECT_NE(text.find("fetch_stream failed with client network error (attempt " + std::to_string(i) + "/3)"),
                  std::string::npos);
}

// The no-event limit is 0 here, yet the broken read is retried: an asynchronous `queue_begin` puts
// the stream in queue mode. The retry must carry the queue id from that event, so the back end can
// find the place in the queue.
TEST(EventStream, QueueModeRetriesAFailureWithTheQueueId) {
    MockBackend server;
    server.script({sse({"event: queue_begin\ndata: {\"is_async\":true,\"queue_id\":\"q-1\"}\n\n"}, Step::End::abort),
                   sse({done_event})});
    auto items = run_stream(client_for(server.url()));
    EXPECT_EQ(event_names(items), (std::vector<std::string>{"queue_begin", "done"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(body_of(requests[1]), boost::json::parse(R"({"task_id":"t","request_seq":2,"queue_id":"q-1"})"));
    EXPECT_GE(requests[1].at - requests[0].at, 400ms);
}

// Two events ask for a reconnect: `queue_continue`, and an error with code 4053. The stream obeys
// them itself, so the reader sees only what the next reply brings.
TEST(EventStream, ReconnectRequestsOfTheBackEndAreConsumed) {
    for (std::string first : {"event: queue_continue\ndata: {}\n\n",
                              "event: error\ndata: {\"code\":4053,\"message\":\"again\"}\n\n"}) {
        MockBackend server;
        // The first reply stays open after its event, so the disconnect counted below can only
        // come from the client leaving it.
        server.script({sse({first}, Step::End::stall), sse({done_event})});
        auto items = run_stream(client_for(server.url()));
        EXPECT_EQ(event_names(items), (std::vector<std::string>{"done"})) << first;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(body_of(requests[1]).at("request_seq"), 2);
        EXPECT_EQ(server.wait_for_disconnects(1), 1u);
    }
    MockBackend server;
    // An error with another code is passed on and is final: the delta sent after it must not
    // appear.
    server.script({sse({"event: error\ndata: {\"code\":5000,\"message\":\"no\"}\n\n", "event: delta\ndata: x\n\n"})});
    EXPECT_EQ(event_names(run_stream(client_for(server.url()))), (std::vector<std::string>{"error"}));
}

TEST(EventStream, EndlessReconnectRequestsArePacedAndCapped) {
    MockBackend server;
    // The only step, so each reconnect meets the same request to reconnect and only the cap can
    // end the stream.
    server.script({sse({"event: queue_begin\ndata: {\"is_async\":true,\"queue_id\":\"q\"}\n\n",
                        "event: queue_continue\ndata: {}\n\n"})});
    auto client = client_for(server.url());
    // The pause doubles up to its maximum: 50, 100, then 200 ms. The checks below allow 10 ms less
    // for each: 40, 90 and 190.
    client->pacing.queue_reconnect_first = 50ms;
    client->pacing.queue_reconnect_max = 200ms;
    client->pacing.max_queue_reconnects = 3;
    auto items = run_stream(client);
    // The `queue_begin` events may come before the failure, so only the last item is checked.
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back());
    EXPECT_EQ(items.back().error().code, -1);
    EXPECT_EQ(items.back().error().message, "queue continue limit of 3 reconnects reached");
    auto requests = server.requests();
    // One first attempt and the three reconnects allowed.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_GE(requests[1].at - requests[0].at, 40ms);
    EXPECT_GE(requests[2].at - requests[1].at, 90ms);
    EXPECT_GE(requests[3].at - requests[2].at, 190ms);
}

TEST(EventStream, BodyEndingBeforeAFinalEventIsEventReturnNone) {
    MockBackend server;
    // The body ends properly, but its second event lacks the closing blank line. That event is
    // dropped, and since no final event was seen, the end itself becomes a failure.
    server.script({sse({"event: delta\ndata: a\n\n", "event: delta\ndata: cut"})});
    auto items = run_stream(client_for(server.url()));
    ASSERT_EQ(event_names(items), (std::vector<std::string>{"delta", "failure -1"}));
    EXPECT_EQ(items[1].error().message, "event return none");
}

namespace {

// Fails every attempt on one host as a resolver failure; passes the rest on.
class UnresolvableHost final : public StreamTransport {
public:
    // The prefix is matched against the whole URL, so it must include the scheme.
    UnresolvableHost(std::string prefix, std::shared_ptr<StreamTransport> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    // A refused attempt never reaches the inner transport; it is counted and answered with a
    // resolver failure, so no real name lookup takes place.
    asio::awaitable<std::expected<TransportResponse, TransportFailure>> open(TransportRequest request) override {
        if (request.url.starts_with(prefix_)) {
            ++refused;
            co_return std::unexpected(TransportFailure{TransportFailure::Kind::resolve_host,
                                                       "Couldn't resolve host name"});
        }
        co_return co_await inner_->open(std::move(request));
    }
    // Atomic because the stream's task counts while the test's thread reads.
    std::atomic<int> refused{0};

private:
    std::string prefix_;
    std::shared_ptr<StreamTransport> inner_;
};

}  // namespace

TEST(EventStream, ResolverFailureSwitchesToTheBackupUrlForGood) {
    MockBackend backup;
    Step close_now;
    close_now.mode = Step::Mode::close_now;
    // The backup drops its first connection on purpose. The retry must go to the backup again,
    // which shows that the switch outlasts one attempt: one refusal by the primary and two
    // requests at the backup.
    backup.script({close_now, sse({done_event})});
    auto transport = std::make_shared<UnresolvableHost>("http://primary.invalid", plain_transport(no_proxy_cache()));
    auto client = client_for("http://primary.invalid", timeouts(), transport);
    // Set after building, since client_for gives both URLs the primary's address.
    client->api_paths.dcdn_base_url = backup.url();
    // Capture begins before the stream runs, or the line about the switch would be missed.
    LogCapture log;
    auto items = run_stream(client);
    EXPECT_EQ(event_names(items), (std::vector<std::string>{"done"}));
    EXPECT_EQ(transport->refused, 1);
    EXPECT_EQ(backup.requests().size(), 2u);
    EXPECT_NE(log.text().find("DNS Error, url: " + backup.url() + "/api/agent/v3/create_agent_task"),
              std::string::npos);
}

TEST(EventStream, DeadProxyFallsBackToDirect) {
    MockBackend server;
    server.script({sse({done_event})});
    // Nothing answers at this address, so an attempt through the proxy fails before it can reach
    // the server.
    std::string proxy = dead_url();
    auto cache = std::make_shared<PlainClientCache>(corvo::base::task_runtime().executor(),
                                                    [proxy] { return std::optional<std::string>(proxy); });
    LogCapture log;
    auto items = run_stream(client_for(server.url(), timeouts(), plain_transport(cache)));
    EXPECT_EQ(event_names(items), (std::vector<std::string>{"done"}));
    // Exactly one request arrives: the direct attempt that follows the failed proxy.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(log.text().find("[HTTPClient] request client proxy error: Some("), std::string::npos);
}

TEST(EventStream, CancellingOrDroppingStopsTheReaderAndClosesTheConnection) {
    // There are two ways to stop a stream: cancel its token, or destroy the stream object. Both
    // must close the connection, which the scripted stall keeps open until then.
    for (bool drop : {false, true}) {
        MockBackend server;
        server.script({sse({"event: delta\ndata: a\n\n"}, Step::End::stall)});
        corvo::base::CancellationToken token;
        // Held by pointer so that the test can destroy the stream in the middle of its run.
        auto stream = std::make_unique<SseEventStream>(spawn_event_stream(
            client_for(server.url()), "POST", "api/x", stream_body(task("t")), std::nullopt, token));
        // Waiting for the first event makes sure that the reader is connected and in the middle of
        // a reply when it is stopped.
        auto first = run(stream->next());
        // Two checks in one: the stream has not ended, and the item is an event and not a failure.
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((*first)->event, "delta");
        if (drop) {
            stream.reset();
        } else {
            token.cancel();
            EXPECT_FALSE(run(stream->next())) << "a cancelled stream ends without a failure item";
        }
        EXPECT_EQ(server.wait_for_disconnects(1), 1u) << drop;
    }
    MockBackend server;
    corvo::base::CancellationToken cancelled;
    // Cancelled before the stream is spawned: it must end without contacting the server.
    cancelled.cancel();
    LogCapture log;
    auto stream = spawn_event_stream(client_for(server.url()), "POST", "api/x", stream_body(task("t")),
                                     std::nullopt, cancelled);
    EXPECT_FALSE(run(stream.next()));
    // Waits up to 300 ms for a request that must not come; a check made at once could miss a late
    // one.
    EXPECT_EQ(server.wait_for_requests(1, 300ms), 0u);
    auto text = log.text();
    auto at = text.find("stream cancelled by uri: api/x");
    ASSERT_NE(at, std::string::npos) << text;
    // Searches on after the first hit, since the cancellation must be logged exactly once.
    EXPECT_EQ(text.find("stream cancelled by uri", at + 1), std::string::npos) << text;
}

TEST(EventStream, TheShutdownEndsEveryStreamWithoutAFailureItem) {
    MockBackend server;
    server.script({sse({"event: delta\ndata: a\n\n"}, Step::End::stall)});
    auto stream = spawn_event_stream(client_for(server.url()), "POST", "api/x", stream_body(task("t")));
    auto first = run(stream.next());
    ASSERT_TRUE(first && *first);
    // This reaches the streams through their shared task set, not through this one's handle, so
    // any other stream running in the process would be stopped too.
    stream_tasks().cancel_all();
    EXPECT_FALSE(run(stream.next()));
    // The empty result only shows that the reader's side has ended; this waits up to 5 seconds for
    // the task behind it to finish.
    EXPECT_TRUE(stream_tasks().wait_idle(5s));
    EXPECT_EQ(server.wait_for_disconnects(1), 1u);
}

namespace {

// The prefix leaves the JSON readable, so a test can compare exactly what was handed over for
// sealing. A body containing "unsealable" takes the failure path instead.
class FakeSealer final : public BodySealer {
public:
    std::expected<SealedBody, std::string> seal(std::string_view json) const override {
        if (json.find("unsealable") != std::string_view::npos)
            return std::unexpected(std::string("AES-GCM encryption failed: bad key"));
        // The pin mixes small and large bytes on purpose: in the header each byte takes two
        // lower-case hex digits, so 1 becomes "01" and 0xab becomes "ab".
        return SealedBody{"sealed:" + std::string(json), {1, 2, 3, 4, 5, 6, 0xab, 0xcd}, 1700000000123};
    }
};

}  // namespace

TEST(EventStream, SealedBodiesCarryThePinAndTime) {
    MockBackend server;
    server.script({sse({done_event})});
    auto client = client_for(server.url());
    client->sealer = std::make_shared<FakeSealer>();
    StreamRequestOptions options;
    options.seal_body = true;
    options.headers = HeaderMap{};
    // Sealing overrides this: the request must go out as application/json, although an unsealed
    // request keeps the caller's content type.
    options.headers->insert("Content-Type", "text/plain");
    EXPECT_EQ(event_names(run_stream(client, options)), (std::vector<std::string>{"done"}));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.header("X-Request-Pin"), "010203040506abcd");
    EXPECT_EQ(r.header("X-Requested-At"), "1700000000123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"(sealed:{"task_id":"t","request_seq":1,"queue_id":null})");

    // Sealing was asked for but cannot be done, first because there is no sealer, then because the
    // sealer fails. In both cases the stream gives one failure and sends nothing, so the body
    // never leaves unsealed.
    for (bool with_sealer : {false, true}) {
        MockBackend quiet;
        auto c = client_for(quiet.url());
        if (with_sealer) c->sealer = std::make_shared<FakeSealer>();
        auto stream = spawn_event_stream(c, "POST", "api/x", stream_body(task("unsealable")), options);
        auto items = run(drain(stream));
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error().code, 1000000);
        // The wording is checked only where the sealer supplies it, since it must be passed on
        // unchanged.
        if (with_sealer) {
            EXPECT_EQ(items[0].error().message, "AES-GCM encryption failed: bad key");
        }
        EXPECT_EQ(quiet.requests().size(), 0u);
    }
}

TEST(EventStream, GetSendsTheBodyAsQuery) {
    MockBackend server;
    server.script({sse({done_event})});
    // The space and the ampersand test the query encoding: "t 1&" becomes "t+1%26". The absent
    // queue id is left out of the query, where a JSON body would carry null.
    auto stream = spawn_event_stream(client_for(server.url()), "GET", "api/x", stream_body(task("t 1&")));
    EXPECT_EQ(event_names(run(drain(stream))), (std::vector<std::string>{"done"}));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/x?task_id=t+1%26&request_seq=1");
    EXPECT_EQ(r.body, "");
}

TEST(PlainClientCache, RebuildsTheProxiedClientOnlyWhenTheProxyChanges) {
    auto now = Clock::now();
    int lookups = 0;
    std::optional<std::string> proxy;
    // Lookup and clock are captured by reference, so the test changes the proxy and moves time
    // forward through plain variables, without waiting.
    PlainClientCache cache(
        corvo::base::task_runtime().executor(), [&] { ++lookups; return proxy; }, [&] { return now; });
    auto first = cache.get();
    EXPECT_EQ(lookups, 1);
    auto again = cache.get();
    EXPECT_EQ(again.proxied, first.proxied);
    EXPECT_EQ(lookups, 1) << "within the time-to-live the proxy is not looked at";
    // Moves past the time-to-live. The two calls that follow each look the proxy up, giving 3 in
    // all: finding it unchanged does not start a new period.
    now += 6s;
    EXPECT_EQ(cache.get().proxied, first.proxied);
    EXPECT_EQ(cache.get().proxied, first.proxied);
    EXPECT_EQ(lookups, 3) << "after it, every call looks";
    // The address holds a user name and a password: the client must be given it whole, while the
    // log line may show only scheme, host and port.
    proxy = "http://user:pw@proxy.example:3128";
    LogCapture log;
    auto changed = cache.get();
    EXPECT_NE(changed.proxied, first.proxied);
    // Only the proxied client depends on the proxy, so the direct one is kept.
    EXPECT_EQ(changed.direct, first.direct);
    EXPECT_EQ(changed.proxy, proxy);
    EXPECT_NE(log.text().find("system proxy changed, new proxy: None -> Some(\"http://proxy.example:3128\")"),
              std::string::npos);
    EXPECT_EQ(log.text().find("pw"), std::string::npos);
    EXPECT_EQ(cache.get().proxied, changed.proxied);
    // The rebuild does start a new period: the call just above is answered without a fifth lookup.
    EXPECT_EQ(lookups, 4);
}

namespace {

// The plain transport seen as the host's road: the loop follows the host's retry rules.
class HostRoad final : public StreamTransport {
public:
    explicit HostRoad(std::shared_ptr<StreamTransport> inner = plain_transport(no_proxy_cache()))
        : inner_(std::move(inner)) {}
    // The only difference from the inner transport: this answer selects the retry rules, while
    // opening a request is passed straight on.
    StreamRoad road() const override { return StreamRoad::host; }
    asio::awaitable<std::expected<TransportResponse, TransportFailure>> open(TransportRequest request) override {
        co_return co_await inner_->open(std::move(request));
    }

private:
    std::shared_ptr<StreamTransport> inner_;
};

// The retry time-out is in milliseconds, unlike the other limits, which are in seconds.
HTTPTimeoutConfig host_timeouts(std::uint64_t retry_count, std::uint64_t retry_timeout_ms, std::uint64_t no_event = 0) {
    HTTPTimeoutConfig t = timeouts(5, 5, no_event);
    t.max_retry_count = retry_count;
    t.retry_timeout = retry_timeout_ms;
    return t;
}

}  // namespace

TEST(EventStreamHostRoad, FailedAttemptsFollowRetryCountAndRetryTimeout) {
    struct Case {
        const char* name;
        Step step;
        std::uint64_t retry_count;
        std::size_t requests;
        HTTPRequestError::Kind kind;
        std::int32_t code;
    };
    Step close_now;
    close_now.mode = Step::Mode::close_now;
    // The number of requests is one more than the retries made: 503 with a count of 2 gives 3, and
    // with a count of 0 gives 1. A 404 is not retried, whatever the count. Running out of retries
    // keeps the kind `request_can_retry`.
    const Case cases[] = {
        {"503 in retryCode", json_reply(503, R"({"code":1,"message":"busy"})"), 2, 3,
         HTTPRequestError::Kind::request_can_retry, 1},
        {"404 is final", json_reply(404, R"({"code":7,"message":"gone"})"), 2, 1, HTTPRequestError::Kind::request, 7},
        {"network failure", close_now, 2, 3, HTTPRequestError::Kind::default_error, 997},
        {"retryCount 0 gives up at once", json_reply(503, "{}"), 0, 1, HTTPRequestError::Kind::request_can_retry, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockBackend server;
        server.script({c.step});
        auto items = run_stream(client_for(server.url(), host_timeouts(c.retry_count, 100), std::make_shared<HostRoad>()));
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error().kind, c.kind);
        EXPECT_EQ(items[0].error().code, c.code);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        // Waits of 1, 2, ... times retryTimeout, with the same request id and a growing request_seq.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            // The wait grows with the attempt, with 20 ms of slack: at least 80 ms before the
            // second request and 180 ms before the third.
            EXPECT_GE(requests[i].at - requests[i - 1].at, std::chrono::milliseconds(100 * i - 20));
            EXPECT_EQ(requests[i].header("X-Request-ID"), requests[0].header("X-Request-ID"));
            EXPECT_EQ(body_of(requests[i]).at("request_seq"), i + 1);
        }
    }
}

// The host road does not switch to the backup URL as the plain road does. It spends its retries on
// the same address and then reports the resolver failure.
TEST(EventStreamHostRoad, AResolverFailureIsTriedAgainOnTheSameUrl) {
    MockBackend backup;
    backup.script({sse({done_event})});
    auto transport = std::make_shared<UnresolvableHost>("http://primary.invalid",
                                                        std::make_shared<HostRoad>());
    // The outer wrapper is needed: UnresolvableHost does not pass on the road of its inner
    // transport, so without it the loop would not follow the host's rules.
    auto client = client_for("http://primary.invalid", host_timeouts(2, 20), std::make_shared<HostRoad>(transport));
    client->api_paths.dcdn_base_url = backup.url();
    auto items = run_stream(client);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind, HTTPRequestError::Kind::dns_error);
    // One first attempt and two retries, all refused before the inner transport.
    EXPECT_EQ(transport->refused, 3);
    EXPECT_TRUE(backup.requests().empty());
}

TEST(EventStreamHostRoad, AFinishedReplyIsReadUntilTheServerClosesIt) {
    // Once the final event has been seen, a broken connection counts as an ordinary end. With 3
    // retries and a no-event limit set, a reconnect would otherwise be possible, and the single
    // request shows that none is made.
    for (auto end : {Step::End::finish, Step::End::abort}) {
        MockBackend server;
        server.script({sse({"event: delta\nid: 1\ndata: a\n\n", done_event, "event: late\ndata: b\n\n"}, end)});
        LogCapture log;
        auto items = run_stream(client_for(server.url(), host_timeouts(3, 20, 1), std::make_shared<HostRoad>()));
        EXPECT_EQ(event_names(items), (std::vector<std::string>{"delta", "done", "late"}));
        EXPECT_EQ(server.requests().size(), 1u);
        auto text = log.text();
        auto done = text.find("DONE\n");
        ASSERT_NE(done, std::string::npos) << text;
        // The search starts at the DONE mark, so this checks the order too: the end of the reply
        // is logged after the final event.
        EXPECT_NE(text.find("EOF\n", done), std::string::npos) << text;
    }
}

TEST(EventStreamHostRoad, SilenceReconnectsRetryCountTimesThenTimesOut) {
    MockBackend server;
    // The first reply gives one event and goes silent. The second step serves the remaining
    // attempts, which get a head and nothing more.
    server.script({sse({"event: delta\nid: 7\ndata: a\n\n"}, Step::End::stall), sse({}, Step::End::stall)});
    HTTPTimeoutConfig t = host_timeouts(2, 20, 1);
    t.http_sse_stream_timeout = 1;
    auto items = run_stream(client_for(server.url(), t, std::make_shared<HostRoad>()));
    ASSERT_EQ(event_names(items), (std::vector<std::string>{"delta", "failure 993"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("Last-Event-ID"));
    EXPECT_EQ(requests[1].header("Last-Event-ID"), "7");
    // The id outlives a reply that brought no events: the third request still resumes from 7.
    EXPECT_EQ(requests[2].header("Last-Event-ID"), "7");
}

// On the host road both kinds of reconnect request fall under the same pacing and cap as on the
// plain road. Both are consumed, so the failure at the cap is the only item.
TEST(EventStreamHostRoad, EndlessReconnectRequestsArePacedAndCapped) {
    for (std::string again : {"event: queue_continue\ndata: {}\n\n",
                              "event: error\ndata: {\"code\":4053,\"message\":\"again\"}\n\n"}) {
        SCOPED_TRACE(again);
        MockBackend server;
        server.script({sse({again})});
        auto client = client_for(server.url(), host_timeouts(3, 20), std::make_shared<HostRoad>());
        client->pacing.queue_reconnect_first = 50ms;
        client->pacing.queue_reconnect_max = 200ms;
        client->pacing.max_queue_reconnects = 3;
        auto items = run_stream(client);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error().message, "queue continue limit of 3 reconnects reached");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        // The pauses are again 50, 100 and 200 ms; the first and the last are checked, each with
        // 10 ms of slack.
        EXPECT_GE(requests[1].at - requests[0].at, 40ms);
        EXPECT_GE(requests[3].at - requests[2].at, 190ms);
    }
}
