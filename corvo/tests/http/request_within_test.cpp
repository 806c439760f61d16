// A request with a time-out: the head and each read of the body within the limit, the body under
// its bound. And the short service replies read through it (the probe), which a
// hostile server cannot make grow without end.

#include "mock_backend.hpp"
#include "support.hpp"

#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/request_within.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;

namespace {

// Unit for the memory ceiling below: 1 << 20 is 1048576 bytes.
constexpr std::uint64_t mib = 1 << 20;

// The chunks go out in the order given and `end` says what follows the last one: a proper finish,
// silence on an open connection, or a broken connection. In a Chunk the third value is the number
// of repeats, so 64 sends the text 64 times, while 0 sends it without end.
Step respond(int status, std::vector<Chunk> chunks, Step::End end = Step::End::finish) {
    Step s;
    s.status = status;
    s.chunks = std::move(chunks);
    s.end = end;
    return s;
}

// Status and chunks keep their defaults, because in this mode the server never gets as far as
// sending a head.
Step silent() {
    Step s;
    s.mode = Step::Mode::no_head;
    return s;
}

// 4 MiB in 64 KiB chunks: far past the default reply bound, small enough to be read whole.
Step big_body() { return respond(200, {Chunk{0ms, std::string(64 << 10, 'x'), 64}}); }

// Built at the first call and shared by the later ones, so a connection handle left by one table
// case may serve the next. A test that needs a client with no past builds its own.
CurlClient& direct_client() {
    static CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
    return client;
}

// Blocks until the coroutine has an answer or a failure. Method, path and body are fixed, so the
// cases differ only in the scripted reply and in the bounds.
std::expected<Answer, RequestFailure> request(const MockBackend& server, RequestBounds bounds) {
    return run(request_within(direct_client(), CurlRequest{"POST", server.url() + "/x", {}, std::string("{}")},
                              std::move(bounds)));
}

}  // namespace

TEST(RequestWithin, HeadAndBodyWithinTheLimit) {
    // Holds for this whole test. Cases without a `body_limit` of their own are measured against 6
    // bytes: "abc" and "def" make exactly 6 and pass, while "abcd" and "efg" make 7 and fail.
    ScopedEnv bound("CORVO_HTTP_MAX_REPLY_BODY_BYTES", "6");
    using Kind = RequestFailure::Kind;
    struct Case {
        const char* name;
        Step step;
        RequestBounds bounds;
        std::optional<Kind> failure{};  // nothing: an answer with `status` and `body`
        int status = 200;
        std::string body{};
    };
    const RequestBounds read{.timeout = 300ms, .body = BodyRead::always};
    // Accepting a partial body turns a stall or a break into an answer with the bytes read so far.
    // It does not lift the size bound: the endless body is still refused under these bounds.
    const RequestBounds partial{.timeout = 300ms, .body = BodyRead::always, .partial_body_ok = true};
    const Case cases[] = {
        {"no head", silent(), read, Kind::timed_out},
        {"head only", respond(204, {}), RequestBounds{.timeout = 300ms}, std::nullopt, 204},
        {"body unread", respond(200, {{0ms, "abc"}}, Step::End::stall), RequestBounds{.timeout = 300ms}, std::nullopt},
        {"whole body", respond(200, {{0ms, "abc"}, {0ms, "def"}}), read, std::nullopt, 200, "abcdef"},
        {"stalled body", respond(200, {{0ms, "abc"}}, Step::End::stall), read, Kind::timed_out},
        {"stalled body, partial", respond(200, {{0ms, "abc"}}, Step::End::stall), partial, std::nullopt, 200, "abc"},
        {"broken body", respond(200, {{0ms, "abc"}}, Step::End::abort), read, Kind::transfer},
        {"broken body, partial", respond(200, {{0ms, "abc"}}, Step::End::abort), partial, std::nullopt, 200, "abc"},
        {"error status, success only", respond(503, {{0ms, "abc"}}, Step::End::stall),
         RequestBounds{.timeout = 300ms, .body = BodyRead::when_success}, std::nullopt, 503},
        {"one byte over", respond(200, {{0ms, "abcd"}, {0ms, "efg"}}), read, Kind::too_large},
        {"endless body", respond(200, {Chunk{0ms, "ab", 0}}), partial, Kind::too_large},
        {"bound given", respond(200, {{0ms, "abcdefgh"}}), RequestBounds{.body = BodyRead::always, .body_limit = 8},
         std::nullopt, 200, "abcdefgh"},
    };
    // A new server for each case starts the script afresh, so a case cannot consume or inherit
    // another one's reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockBackend server;
        server.script({c.step});
        auto got = request(server, c.bounds);
        if (c.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *c.failure);
            // The text is the same whether the head never came or the body stalled after "abc".
            if (*c.failure == Kind::timed_out) {
                EXPECT_EQ(got.error().text, "no answer within the time limit");
            }
            // Both oversized cases leave `body_limit` unset, which is why the text can name 6
            // bytes for either of them.
            if (*c.failure == Kind::too_large) {
                EXPECT_EQ(got.error().text, "response body exceeds the limit of 6 bytes");
                EXPECT_EQ(got.error().curl.code, body_too_large_code);
            }
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, c.status);
        // An unread body must come back empty. The cases "body unread" and "error status, success
        // only" send "abc" and then stall, so an attempt to read it would show here as text or
        // above as a time-out.
        EXPECT_EQ(got->body, c.body);
    }
}

// Connection handles are kept for the next requests of a client: none may carry the method,
// headers or body of the request before it.
TEST(RequestWithin, AKeptHandleCarriesNothingOfTheRequestBefore) {
    MockBackend server;
    server.script({json_reply(200)});
    // A client of its own, so that a reused handle can only have come from the requests of this
    // test.
    CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
    const RequestBounds bounds{.timeout = 5s, .body = BodyRead::always};
    // PUT with header and body alternates with a bare GET, so a reused handle changes its kind of
    // request each time. Six rounds make 12 requests, and the one scripted reply serves them all.
    for (int round = 0; round < 6; ++round) {
        HeaderMap headers;
        headers.insert("X-One", "1");
        auto put = run(request_within(client, CurlRequest{"PUT", server.url() + "/a", headers, std::string("{\"a\":1}")},
                                      bounds));
        ASSERT_TRUE(put) << put.error().text;
        auto get = run(request_within(client, CurlRequest{"GET", server.url() + "/b", {}, std::nullopt}, bounds));
        ASSERT_TRUE(get) << get.error().text;
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 12u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        // The requests ran one after another, so even positions are the PUTs and odd ones the
        // GETs.
        const bool put = i % 2 == 0;
        EXPECT_EQ(seen[i].method, put ? "PUT" : "GET");
        EXPECT_EQ(seen[i].target, put ? "/a" : "/b");
        EXPECT_EQ(seen[i].body, put ? "{\"a\":1}" : "");
        EXPECT_EQ(seen[i].header("X-One").has_value(), put);
    }
}

TEST(RequestWithin, TransferFailureKeepsCurlsCodeAndText) {
    auto got = run(request_within(direct_client(), CurlRequest{"GET", dead_url(), {}, std::nullopt},
                                  RequestBounds{.timeout = 5s}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, RequestFailure::Kind::transfer);
    EXPECT_EQ(got.error().curl.code, 7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(got.error().text, got.error().curl.text);
    // The expected text is built from the failure's own text, since curl's wording may differ
    // between its versions.
    EXPECT_EQ(debug_text(got.error().curl), "CurlFailure { code: 7, text: \"" + got.error().curl.text + "\" }");
}

// The short replies of the probe stop at the default bound.
TEST(RequestWithin, ServiceRepliesStopAtTheDefaultBound) {
    // Unsets the variable for this test, so a value in the developer's environment cannot replace
    // the default of 65536 bytes.
    ScopedEnv unset("CORVO_HTTP_MAX_REPLY_BODY_BYTES", std::nullopt);
    const std::string refused = "response body exceeds the limit of 65536 bytes";
    MockBackend server;
    server.script({big_body()});

    LlmApiPaths paths;
    // Both base URLs lead to the mock server, so the probe reaches it whichever of them it uses.
    paths.base_url = paths.dcdn_base_url = server.url();
    HTTPClient client(ClientContext{}, paths, fixed_http_settings());
    client.transport = plain_transport(std::make_shared<PlainClientCache>(
        corvo::base::task_runtime().executor(), [] { return std::optional<std::string>(); }));

    // Starts after the server and the client are set up, right before the probe.
    PeakMemory memory;
    auto probe = run(network_probe(client));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code, body_too_large_code);
    EXPECT_EQ(probe.error().text, refused);

    EXPECT_LT(memory.growth(), 64 * mib);
}
