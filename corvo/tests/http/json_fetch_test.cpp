// The one JSON call: the caller's method reaches the wire on both routes (GET as the query, no
// body), the reply is a record or a free JSON value, and the call with the reply's headers hands
// them over beside the record.

#include "mock_backend.hpp"
#include "support.hpp"

#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace corvo::http_test {

// Sends small records through fetch and checks both ends: what the server or callback received,
// and what came back decoded. The first two tests script a MockBackend on loopback and then build
// the client from its URL. The last one installs a callback that answers in the server's stead; it
// is installed by a free function, not on the client, so the test has to take it out again.
struct FetchQueryRecord {
    std::string name;
    // When empty, the field is absent from the JSON body rather than null: {"c", nullopt} is
    // expected as {"name":"c"}.
    std::optional<std::int64_t> count;
};
CORVO_JSON_RECORD(FetchQueryRecord, (), (name, count))

struct FetchReplyRecord {
    std::int64_t value = 0;
};
CORVO_JSON_RECORD(FetchReplyRecord, (), (value))

}  // namespace corvo::http_test

namespace {

using namespace corvo::http;
using namespace corvo::http_test;

std::shared_ptr<HTTPClient> json_fetch_client(const std::string& base) {
    LlmApiPaths paths;
    // Both bases point at the same server, so a request lands there whichever of them the client
    // picks.
    paths.base_url = paths.dcdn_base_url = base;
    HTTPTimeoutConfig t;
    t.http_response_header_timeout = 30;
    auto client = std::make_shared<HTTPClient>(ClientContext{}, paths, fixed_http_settings(false, t));
    client->transport = plain_transport(std::make_shared<PlainClientCache>(
        corvo::base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
    return client;
}

TEST(JsonFetch, TheMethodReachesTheWireAndGetSendsTheRecordAsItsQuery) {
    MockBackend server;
    // Steps go out by order of arrival, so the first reply belongs to the GET and the second to
    // the POST.
    server.script({json_reply(200, R"({"value":7})"), json_reply(200, R"({"any":[1]})")});
    auto client = json_fetch_client(server.url());
    auto got = run(fetch<FetchReplyRecord>(*client, "api/x", "GET", FetchQueryRecord{"a b", 3}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value, 7);
    auto free = run(fetch<boost::json::value>(*client, "api/y", "POST", FetchQueryRecord{"c", std::nullopt}));
    ASSERT_TRUE(free) << free.error().message;
    EXPECT_EQ(*free, boost::json::parse(R"({"any":[1]})"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/x?name=a+b&count=3");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/y");
    EXPECT_EQ(boost::json::parse(requests[1].body), boost::json::parse(R"({"name":"c"})"));
}

TEST(JsonFetch, AReplyThatIsNotTheRecordFailsWith701AndHeadersComeWithTheRecord) {
    MockBackend server;
    Step with_headers = json_reply(200, R"({"value":1})");
    with_headers.headers.emplace_back("X-Request-Pin", "pin");
    // Both replies have status 200 and valid JSON; the first must fail only because it has no
    // "value" member.
    server.script({json_reply(200, R"({"other":1})"), with_headers});
    auto client = json_fetch_client(server.url());
    auto bad = run(fetch<FetchReplyRecord>(*client, "api/x", "POST", FetchQueryRecord{"n", 1}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, undecodable_reply_code);
    auto got = run(fetch_with_response_headers<FetchReplyRecord>(*client, "api/x", "POST", FetchQueryRecord{"n", 1}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->reply.value, 1);
    bool pin = false;
    for (const auto& [n, v] : got->headers) pin = pin || (n == "X-Request-Pin" && v == "pin");
    EXPECT_TRUE(pin);
}

TEST(JsonFetch, TheHostRouteIsGivenTheCallersMethod) {
    struct Seen {
        std::mutex m;
        std::string method, url;
    };
    auto seen = std::make_shared<Seen>();
    install_host_json_call([seen](HTTPClient, std::string method, std::string url, HeaderMap, std::string,
                                  HTTPTimeoutConfig) -> boost::asio::awaitable<std::expected<JsonReply, HTTPRequestError>> {
        {
            // The callback may run on another thread than the test body, hence the lock, which is
            // dropped before the coroutine returns.
            std::lock_guard lock(seen->m);
            seen->method = method;
            seen->url = url;
        }
        co_return JsonReply{boost::json::parse(R"({"value":5})"), {}};
    });
    auto client = json_fetch_client("http://backend.test");
    auto got = run(fetch<FetchReplyRecord>(*client, "api/z", "GET", FetchQueryRecord{"n", 1}));
    // Taken out before the assertions: a failing ASSERT_TRUE leaves the test at once and would
    // keep the callback installed for later tests.
    install_host_json_call({});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value, 5);
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->method, "GET");
    // The URL carries no query here although the method is GET, unlike the target in the wire
    // test.
    EXPECT_EQ(seen->url, "http://backend.test/api/z");
}

}  // namespace
