// The request builder and its transports (plain clients against the mock back end, the host's
// network stack through a scripted host table), the proxy settings of the environment, the
// mapping of network failures and statuses to the system's codes, and the header helpers.

#include "mock_backend.hpp"
#include "support.hpp"

#include "infrastructure/http/proxy_settings.hpp"
#include "infrastructure/net_bridge/bridge.hpp"
#include "infrastructure/net_bridge/error_mapping.hpp"
#include "infrastructure/net_bridge/header_helpers.hpp"
#include "infrastructure/zuka_net/zuka_net_client.hpp"

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace corvo;
using namespace corvo::net_bridge;
using namespace std::chrono_literals;
using http_test::ScopedEnv;

namespace {

// ---- a scripted host table ----

struct BridgeHost {
    std::mutex m;
    bool offered = true;
    std::vector<std::pair<std::string, http::HeaderMap>> fetches;  // id and headers
    std::function<void(const std::string&)> answer;
};
BridgeHost& bridge_host = *new BridgeHost();

const BP_ZukaNetTable& library_callbacks() {
    return *static_cast<const BP_ZukaNetTable*>(BP_GetInterface("BP_ZUKANET_CLIENT;1.0"));
}

void bridge_fetch(const HostFetchRequest* r) {
    http::HeaderMap headers;
    for (std::uint64_t i = 0; i < r->headers_count; ++i) headers.insert(r->headers[i].name, r->headers[i].value);
    std::function<void(const std::string&)> answer;
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.fetches.emplace_back(r->request_id, headers);
        answer = bridge_host.answer;
    }
    if (answer) answer(r->request_id);
}
void bridge_cancel(const char*) {}
void ws_none(const HostWsConnectRequest*) {}
void id_none(const char*) {}
void send_none(const char*, const char*, std::uint64_t) {}
const BB_ZukaNetServerTable bridge_table{bridge_fetch, bridge_cancel, ws_none, id_none, send_none, id_none, id_none};

const void* bridge_getter(const char* name) {
    std::lock_guard lock(bridge_host.m);
    return bridge_host.offered && std::string_view(name) == BB_ZUKANET_SERVER_NAME ? &bridge_table : nullptr;
}

void host_answers(const std::string& id, std::int32_t status, std::vector<std::string> chunks, std::int32_t code = 0) {
    HostHeaderPair pair{"content-type", "text/event-stream"};
    library_callbacks().on_response_started(id.c_str(), status, "", &pair, 1);
    for (const auto& c : chunks)
        library_callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    library_callbacks().on_complete(id.c_str(), code);
}

class NetBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zuka::ffi::set_host_getter(bridge_getter); }
    // The getter stays the process's (it is set once): the suites after this one see no host network.
    static void TearDownTestSuite() {
        std::lock_guard lock(bridge_host.m);
        bridge_host.offered = false;
    }
    void SetUp() override {
        std::lock_guard lock(bridge_host.m);
        bridge_host.offered = true;
        bridge_host.fetches.clear();
        bridge_host.answer = nullptr;
    }
};

BridgeRequest host_request(std::string url = "https://backend.test/api") {
    auto r = BridgeRequest::create(std::move(url));
    r.set_transport(TransportChoice::host_network());
    return r;
}

TEST_F(NetBridge, TheHostTransportRetriesFailuresButNoStatus) {
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) { host_answers(id, 503, {"busy"}); };
    }
    auto busy = http_test::run(request_builder_send(host_request()));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "busy");
    ASSERT_EQ(bridge_host.fetches.size(), 1u);
    EXPECT_EQ(bridge_host.fetches[0].second.get("x-bridge-transport").value_or(""), "zuka");

    SetUp();
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) { library_callbacks().on_complete(id.c_str(), -2); };
    }
    auto failed = http_test::run(request_builder_send(host_request()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug_text(),
              "Backend { code: -2, message: \"network request failed: system exception (code: -2)\", request_id: \"" +
                  bridge_host.fetches.back().first + "\" }");
    ASSERT_EQ(bridge_host.fetches.size(), 3u);
    EXPECT_NE(bridge_host.fetches[0].first, bridge_host.fetches[1].first);

    SetUp();
    auto once = host_request();
    once.retry = RetrySetting{0, 0};
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) { library_callbacks().on_complete(id.c_str(), 0); };
    }
    auto early = http_test::run(request_builder_send(std::move(once)));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().debug_text(), "Transport(\"completed before start\")");
    EXPECT_EQ(bridge_host.fetches.size(), 1u);

    bridge_host.offered = false;
    auto none = http_test::run(request_builder_send_debug(host_request()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Transport(\"interface unavailable\")");
}

TEST_F(NetBridge, AStreamedHostBodyBecomesEvents) {
    {
        std::lock_guard lock(bridge_host.m);
        // a byte order mark first, and "é" split across two chunks
        bridge_host.answer = [](const std::string& id) {
            host_answers(id, 200, {"\xEF\xBB\xBF" "event: a\ndata: caf\xC3", "\xA9\n\nevent: b\ndata: 2\n\nevent: c\ndata: x"});
        };
    }
    auto resp = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_FALSE(resp->error_body);
    std::vector<std::string> seen;
    for (;;) {
        auto item = http_test::run(resp->events.next());
        if (!item) break;
        ASSERT_TRUE(*item);
        seen.push_back((*item)->event + "=" + (*item)->data);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=café", "b=2"}));  // the unfinished event is not dispatched

    {
        std::lock_guard lock(bridge_host.m);
        // one byte per callback: characters of 3 and 4 bytes, and a stray continuation byte
        bridge_host.answer = [](const std::string& id) {
            std::vector<std::string> bytes;
            for (char c : std::string("data: \xE4\xB8\xAD\xF0\x9F\x98\x80\x80!\n\n")) bytes.emplace_back(1, c);
            host_answers(id, 200, bytes);
        };
    }
    auto split = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(split);
    auto one = http_test::run(split->events.next());
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->data, "\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD!");

    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) { host_answers(id, 200, {"event: a\ndata: 1\n\n"}, 7); };
    }
    auto broken = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(broken);
    auto first = http_test::run(broken->events.next());
    ASSERT_TRUE(first && *first);
    auto failure = http_test::run(broken->events.next());
    ASSERT_TRUE(failure && !*failure);
    EXPECT_EQ(failure->error().kind, BridgeError::Kind::backend);
    EXPECT_EQ(failure->error().message, "stream completed with error code 7");
    EXPECT_FALSE(http_test::run(broken->events.next()));

    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) { host_answers(id, 404, {R"({"code":5,"message":"gone"})"}); };
    }
    auto missing = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->error_body.value_or(""), R"({"code":5,"message":"gone"})");
    EXPECT_FALSE(http_test::run(missing->events.next()));

    auto plain = http_test::run(request_builder_send_streaming(BridgeRequest::create("http://127.0.0.1:9/")));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().debug_text(), "ClientInit");
}

// An all-ASCII chunk is taken as it is, unless it must first end a character the chunk before
// left open: then that character, cut short, becomes U+FFFD.
TEST_F(NetBridge, AnAsciiChunkAfterAnOpenCharacter) {
    struct Case {
        std::vector<std::string> chunks;
        std::string data;
    };
    for (const auto& c : std::vector<Case>{{{"data: caf\xC3", "x\n\n"}, "caf\xEF\xBF\xBDx"},
                                           {{"data: \xE2\x82", "\n\n"}, "\xEF\xBF\xBD"},
                                           {{"data: caf\xC3\xA9", "!\n\n"}, "caf\xC3\xA9!"},
                                           {{"data: a", "b\n\n"}, "ab"}}) {
        {
            std::lock_guard lock(bridge_host.m);
            bridge_host.answer = [&c](const std::string& id) { host_answers(id, 200, c.chunks); };
        }
        auto resp = http_test::run(request_builder_send_streaming(host_request()));
        ASSERT_TRUE(resp);
        auto item = http_test::run(resp->events.next());
        ASSERT_TRUE(item && *item) << c.data;
        EXPECT_EQ((*item)->data, c.data);
    }
}

// Several events in one chunk are taken one by one, across every kind of line end, also one whose
// CR ends a chunk and whose LF starts the next.
TEST_F(NetBridge, TheEventsOfOneChunkComeOutInOrderWhateverTheirLineEnds) {
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [](const std::string& id) {
            host_answers(id, 200, {"data: 1\r\n\r\ndata: 2\r\rdata: 3\n\nid: 9\r", "\ndata: 4\r\n\r\n", "data: 5\n\n"});
        };
    }
    auto resp = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(resp);
    std::vector<std::string> seen;
    for (;;) {
        auto item = http_test::run(resp->events.next());
        if (!item) break;
        ASSERT_TRUE(*item);
        seen.push_back((*item)->id + ":" + (*item)->data);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{":1", ":2", ":3", "9:4", ":5"}));
}

// Taken a batch at a time, a host body gives the same events as one at a time: across chunks, a
// character split between two, and a failure after the events that came before it.
TEST_F(NetBridge, TheEventsOfAHostBodyComeTheSameInBatches) {
    const std::vector<std::string> chunks{"event: a\ndata: caf\xC3", "\xA9\n\ndata: 2\r\n\r\ndata: 3\n\nid: 9\r",
                                          "\ndata: 4\n\n", "data: 5\n\ndata: open"};
    for (const std::int32_t code : {0, 7}) {
        {
            std::lock_guard lock(bridge_host.m);
            bridge_host.answer = [&chunks, code](const std::string& id) { host_answers(id, 200, chunks, code); };
        }
        auto one = http_test::run(request_builder_send_streaming(host_request()));
        ASSERT_TRUE(one);
        std::vector<std::string> singly;
        for (;;) {
            auto item = http_test::run(one->events.next());
            if (!item) break;
            singly.push_back(*item ? (*item)->event + "/" + (*item)->id + "/" + (*item)->data : "failed: " + item->error().message);
        }
        auto many = http_test::run(request_builder_send_streaming(host_request()));
        ASSERT_TRUE(many);
        std::vector<std::string> batched;
        for (;;) {
            auto got = http_test::run(many->events.next_events());
            if (!got) {
                batched.push_back("failed: " + got.error().message);
                EXPECT_TRUE(http_test::run(many->events.next_events()).value_or(std::span<http::SseEvent>()).empty())
                    << "the end follows a failure";
                break;
            }
            if (got->empty()) break;
            for (const auto& e : *got) batched.push_back(e.event + "/" + e.id + "/" + e.data);
        }
        std::vector<std::string> expected{"a//café", "//2", "//3", "/9/4", "//5"};
        if (code) expected.push_back("failed: stream completed with error code 7");
        EXPECT_EQ(singly, expected) << code;
        EXPECT_EQ(batched, expected) << code;
    }
}

// Events of chunks that came within Fetch are read without a wait, then the reader waits for the
// chunks another thread gives later: the events come whole and in order.
TEST_F(NetBridge, AHostBodyReadAcrossTheWaitKeepsItsEvents) {
    auto go_on = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(bridge_host.m);
        bridge_host.answer = [go_on](const std::string& id) {
            HostHeaderPair pair{"content-type", "text/event-stream"};
            library_callbacks().on_response_started(id.c_str(), 200, "", &pair, 1);
            const std::string first = "data: 1\n\ndata: 2";
            library_callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>(first.data()),
                                                 first.size());
            std::thread([id, later = go_on->get_future().share()] {
                later.wait();
                for (std::string chunk : {"x\n\n", "data: 3\n\n"})
                    library_callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                                         chunk.size());
                library_callbacks().on_complete(id.c_str(), 0);
            }).detach();
        };
    }
    auto resp = http_test::run(request_builder_send_streaming(host_request()));
    ASSERT_TRUE(resp);
    auto first = http_test::run(resp->events.next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->data, "1");
    go_on->set_value();
    std::vector<std::string> seen;
    for (;;) {
        auto item = http_test::run(resp->events.next());
        if (!item) break;
        ASSERT_TRUE(*item);
        seen.push_back((*item)->data);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2x", "3"}));
}

TEST_F(NetBridge, ThePlainTransport) {
    http_test::MockBackend backend;
    backend.answer(500, R"({"e":1})");
    auto r = BridgeRequest::create(backend.url() + "/p");
    r.set_method("TRACE");
    auto got = http_test::run(request_builder_send(std::move(r)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, R"({"e":1})");
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");  // a method the plain client lacks goes as POST
    EXPECT_EQ(seen[0].header("x-bridge-transport").value_or(""), "curl");

    auto own = BridgeRequest::create(backend.url() + "/p");
    own.set_method("PATCH");
    own.headers.insert("x-bridge-transport", "mine");
    ASSERT_TRUE(http_test::run(request_builder_send(std::move(own))));
    seen = backend.requests();
    EXPECT_EQ(seen.at(1).method, "PATCH");
    EXPECT_EQ(seen.at(1).header("x-bridge-transport").value_or(""), "mine");

    http_test::MockBackend closing;
    http_test::Step close_step;
    close_step.mode = http_test::Step::Mode::close_now;
    closing.script({close_step});
    auto failed = http_test::run(request_builder_send(BridgeRequest::create(closing.url() + "/x")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, BridgeError::Kind::transport);
    EXPECT_EQ(closing.wait_for_requests(3), 3u);
    auto single = BridgeRequest::create(closing.url() + "/x");
    single.retry = RetrySetting{0, 0};
    EXPECT_FALSE(http_test::run(request_builder_send(std::move(single))));
    EXPECT_EQ(closing.wait_for_requests(4), 4u);
}

// ---- the JSON client over the host ----

struct JsonCase {
    const char* name;
    std::string method;
    http::HeaderMap headers;
    std::vector<std::function<void(const std::string&)>> answers;  // per attempt; the last repeats
    std::optional<std::string> reply;                               // the reply's JSON text on success
    http::HTTPRequestError::Kind kind = http::HTTPRequestError::Kind::request;
    std::int32_t code = 0;
    std::int32_t status = 0;
    std::size_t attempts = 1;
};

void answer_with(const std::string& id, std::int32_t status, std::string body) {
    HostHeaderPair pair{"content-type", "application/json"};
    library_callbacks().on_response_started(id.c_str(), status, "", &pair, 1);
    if (!body.empty())
        library_callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    library_callbacks().on_complete(id.c_str(), 0);
}

TEST_F(NetBridge, TheJsonClientOverTheHost) {
    using K = http::HTTPRequestError::Kind;
    auto reply = [](std::int32_t status, std::string body) {
        return [=](const std::string& id) { answer_with(id, status, body); };
    };
    auto fail = [](std::int32_t code) { return [=](const std::string& id) { library_callbacks().on_complete(id.c_str(), code); }; };
    http::HeaderMap caller;
    caller.insert("Content-Type", "text/plain");
    caller.insert("User-Agent", "mine");
    std::vector<JsonCase> cases{
        {"a reply", "POST", {}, {reply(200, R"({"a":1})")}, R"({"a":1})"},
        {"503 not JSON: -1, no retry", "POST", {}, {reply(503, "busy")}, std::nullopt, K::request, -1, 503},
        {"200 not JSON: 701", "POST", {}, {reply(200, "<html>")}, std::nullopt, K::request, 701, 200},
        {"an error body's code", "POST", {}, {reply(404, R"({"code":7,"message":"gone"})")}, std::nullopt, K::request, 7, 404},
        {"403 HTML: 700", "POST", {}, {reply(403, "<html>Forbidden</html>")}, std::nullopt, K::request, 700, 403},
        // each attempt's send makes up to 3 host fetches of its own (the host transport's retries)
        {"a proxy failure, then a reply", "POST", {}, {fail(-130), fail(-130), fail(-130), reply(200, "{}")}, "{}",
         K::request, 0, 0, 4},
        {"network failures every time", "POST", {}, {fail(-2)}, std::nullopt, K::default_error, 997, 0, 9},
        {"disconnected every time", "POST", {}, {fail(-106)}, std::nullopt, K::network_disconnected_error, 974, 0, 9},
        {"GET and caller headers", "GET", caller, {reply(200, "{}")}, "{}"},
    };
    auto timeouts = http::HTTPTimeoutConfig{};
    timeouts.retry_timeout = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto answers = std::make_shared<std::vector<std::function<void(const std::string&)>>>(c.answers);
        auto n = std::make_shared<std::size_t>(0);
        {
            std::lock_guard lock(bridge_host.m);
            bridge_host.answer = [answers, n](const std::string& id) {
                auto& a = (*answers)[std::min(*n, answers->size() - 1)];
                ++*n;
                a(id);
            };
        }
        zuka_net::ZukaNetHTTPClient client;
        auto got = http_test::run(client.fetch_value(c.method, "https://backend.test/api", c.headers,
                                                     R"({"q":1})", timeouts));
        if (c.reply) {
            ASSERT_TRUE(got) << http::display_text(got.error());
            EXPECT_EQ(boost::json::serialize(got->body), *c.reply);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(got.error().status_code, c.status);
        }
        // an HTTP status is never tried again; a failure below HTTP is, up to retryCount
        EXPECT_EQ(bridge_host.fetches.size(), c.attempts);
        const auto& first = bridge_host.fetches.at(0).second;
        EXPECT_EQ(first.get("x-bridge-transport").value_or(""), "zuka");
        if (c.method == "GET") {
            EXPECT_EQ(first.get("user-agent").value_or(""), "mine");
            EXPECT_EQ(first.get("content-type").value_or(""), "text/plain");
        } else {
            EXPECT_EQ(first.get("user-agent").value_or(""), "VemoClient/Pylox");
            EXPECT_EQ(first.get("content-type").value_or(""), "application/json");
        }
        if (c.attempts == 4) {  // the attempt after a proxy failure goes without proxy
            EXPECT_FALSE(bridge_host.fetches.at(2).second.contains("x-zukanet-proxy"));
            EXPECT_EQ(bridge_host.fetches.at(3).second.get("x-zukanet-proxy").value_or(""), "\"None\"");
        }
    }

    SetUp();
    auto none = timeouts;
    none.max_retry_count = 0;
    auto empty = http_test::run(zuka_net::ZukaNetHTTPClient().fetch_value("POST", "https://x/", {}, {}, none));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, 997);
    EXPECT_EQ(empty.error().message, "Unknown error occurred during fetch");
    EXPECT_TRUE(bridge_host.fetches.empty());
    EXPECT_EQ(zuka_net::ZukaNetHTTPClient(true).default_code(), 996);
}

TEST(NetBridgeStatus, NarrowingAndDebugTexts) {
    for (auto [in, out] : std::vector<std::pair<std::int32_t, std::uint16_t>>{
             {200, 200}, {99, 500}, {1000, 500}, {65736, 200}, {999, 999}, {100, 100}, {-1, 500}})
        EXPECT_EQ(narrow_status(in), out) << in;
    EXPECT_EQ(BridgeError::transport_error("a \"b\"\n").debug_text(), "Transport(\"a \\\"b\\\"\\n\")");
}

// ---- proxy settings ----

struct ProxyCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    std::optional<std::string> answer;
};

TEST(ProxySettings, TheHttpsEntryOfTheEnvironment) {
    const char* all[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"};
    std::vector<ProxyCase> cases{
        {"https with scheme", {{"HTTPS_PROXY", "http://10.1.2.3:3128"}}, "10.1.2.3:3128"},
        {"https without scheme", {{"HTTPS_PROXY", "10.1.2.3:3128"}}, "10.1.2.3:3128"},
        {"a host name and port read as a scheme", {{"HTTPS_PROXY", "localhost:3128"}}, std::nullopt},
        {"socks refused", {{"HTTPS_PROXY", "socks5://10.0.0.9:1"}}, std::nullopt},
        {"socks, ALL_PROXY supplies https", {{"HTTPS_PROXY", "socks5://10.0.0.9:1"}, {"ALL_PROXY", "http://10.0.0.1:1"}}, "10.0.0.1:1"},
        {"ALL_PROXY alone", {{"ALL_PROXY", "http://10.0.0.1:1"}}, "10.0.0.1:1"},
        {"HTTPS_PROXY over ALL_PROXY", {{"ALL_PROXY", "http://10.0.0.1:1"}, {"HTTPS_PROXY", "http://10.0.0.2:2"}}, "10.0.0.2:2"},
        {"user information dropped", {{"HTTPS_PROXY", "http://u:p@10.0.0.3:8"}}, "10.0.0.3:8"},
        {"HTTP_PROXY alone", {{"HTTP_PROXY", "http://10.0.0.4:4"}}, std::nullopt},
        {"spaces only", {{"HTTPS_PROXY", "   "}}, std::nullopt},
        {"upper case over lower case", {{"https_proxy", "http://10.0.0.5:5"}, {"HTTPS_PROXY", "http://10.0.0.6:6"}}, "10.0.0.6:6"},
        {"CGI keeps HTTPS_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://1.1.1.1:1"}, {"HTTPS_PROXY", "http://10.0.0.7:7"}}, "10.0.0.7:7"},
        {"NO_PROXY has no effect", {{"HTTPS_PROXY", "http://10.0.0.8:8"}, {"NO_PROXY", "*"}}, "10.0.0.8:8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char* v : all) env.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
        for (auto [k, v] : c.vars) env.push_back(std::make_unique<ScopedEnv>(k, std::string(v)));
        EXPECT_EQ(http::proxy_from_env(), c.answer);
    }
    ScopedEnv https("HTTPS_PROXY", std::string("http://u:p@10.0.0.3:8"));
    EXPECT_EQ(http::proxy_url_from_env().value_or(""), "http://u:p@10.0.0.3:8");  // a client connecting through it keeps the login

    auto both = http::parse_system_proxy_value("http=10.0.0.1:80;https=10.0.0.1:8888");
    EXPECT_EQ(both.at("https").host, "10.0.0.1:8888");
    EXPECT_TRUE(http::parse_system_proxy_value("http=a=b").empty());
    EXPECT_EQ(http::parse_system_proxy_value("10.0.0.2:3").at("https").host, "10.0.0.2:3");
    EXPECT_EQ(http::scheme_prefix_of("socks5://x"), "socks5");
    EXPECT_FALSE(http::scheme_prefix_of("://x"));
    EXPECT_FALSE(http::scheme_prefix_of("a/b://x"));
}

// ---- error mapping ----

TEST(NetBridgeErrors, FailuresAndStatusesGetTheSystemsCodes) {
    ScopedEnv https("HTTPS_PROXY", std::nullopt);
    ScopedEnv all("ALL_PROXY", std::nullopt);
    ScopedEnv all_lower("all_proxy", std::nullopt);
    ScopedEnv https_lower("https_proxy", std::nullopt);
    using K = http::HTTPRequestError::Kind;
    auto backend = [](std::int32_t code) { return BridgeError::backend_error(code, "m", "req_1"); };
    struct Case {
        BridgeError in;
        K kind;
        std::int32_t code;
        std::string message;
    };
    std::vector<Case> cases{
        {backend(-130), K::proxy_connect, 980, "m"},
        {backend(-111), K::proxy_connect, 980, "m"},
        {backend(-106), K::network_disconnected_error, 974, "m"},
        {backend(-21), K::network_changed_error, 975, "m"},
        {backend(-200), K::default_error, 997, "m"},
        {BridgeError::client_init_error(), K::default_error, 997, "network init error"},
        {BridgeError::transport_error("t"), K::default_error, 997, "t"},
        {BridgeError::decode_error("d"), K::default_error, 997, "d"},
    };
    for (const auto& c : cases) {
        auto e = map_zukanet_error(c.in, 997);
        EXPECT_EQ(e.kind, c.kind) << c.in.debug_text();
        EXPECT_EQ(e.code, c.code) << c.in.debug_text();
        EXPECT_EQ(e.message, c.message);
    }
    {
        ScopedEnv proxy("HTTPS_PROXY", std::string("http://10.9.9.9:9"));
        EXPECT_EQ(map_zukanet_error(backend(-200), 997).code, 980);
        EXPECT_EQ(map_zukanet_error(BridgeError::decode_error("d"), 997).code, 997);
    }
    EXPECT_EQ(classify_env_proxy_error(400, "x check env failed y"), 981);
    EXPECT_EQ(classify_env_proxy_error(400, "env_proxy"), 981);
    EXPECT_EQ(classify_env_proxy_error(401, "check env failed"), -1);
    EXPECT_EQ(classify_env_proxy_error(403, "<html>"), 700);
    EXPECT_EQ(classify_env_proxy_error(403, R"({"a":1})"), -1);
    EXPECT_EQ(classify_env_proxy_error(500, "<html>"), -1);
    const std::vector<std::uint16_t> retry{502, 503, 504};
    EXPECT_EQ(classify_http_status_error(1, 503, "busy", retry).kind, K::request_can_retry);
    auto not_found = classify_http_status_error(1, 404, "gone", retry);
    EXPECT_EQ(not_found.kind, K::request);
    EXPECT_EQ(not_found.code, 1);
    EXPECT_EQ(not_found.status_code, 404);
    EXPECT_EQ(classify_http_status_error(1, 403, "Forbidden", retry).code, 700);
    EXPECT_EQ(http::display_text(http::HTTPRequestError{K::internal_network_error, 996, 0, "m"}), "http request dns error: m");
    EXPECT_EQ(http::display_text(http::HTTPRequestError{K::request, 700, 403, "m"}), "http request error: status_code 403, m");
}

// ---- header helpers ----

TEST(NetBridgeHeaders, Helpers) {
    http::HeaderMap caller;
    caller.insert("Content-Type", "text/plain");
    EXPECT_FALSE(build_request_headers("GET", {}).contains("content-type"));
    EXPECT_EQ(build_request_headers("POST", caller).get("content-type").value_or(""), "text/plain");
    EXPECT_EQ(build_request_headers("POST", {}).get("content-type").value_or(""), "application/json");
    http::HeaderMap more;
    more.insert("content-type", "x/y");
    EXPECT_EQ(build_request_headers("POST", caller, more).get("content-type").value_or(""), "x/y");

    auto r = BridgeRequest::create("u");
    insert_header_str(r, "bad name", "v");
    EXPECT_TRUE(r.headers.empty());
    set_no_proxy_header(r);
    set_no_proxy_header(r);
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers.get("x-zukanet-proxy").value_or(""), "\"None\"");
    set_long_timeout_headers(r);
    EXPECT_EQ(r.headers.get("x-zukanet-timeout").value_or(""), "86400");
    EXPECT_EQ(r.headers.get("X-ZukaNet-BypassDynamicTimeout").value_or(""), "1");
    EXPECT_TRUE(is_logid_header("x-qz-logid"));
    EXPECT_TRUE(is_logid_header("X-QZ-LOGID"));
    EXPECT_FALSE(is_logid_header("X-Qz-Logidx"));

    auto same = seal_request_body("{\"a\":1}", http::HttpRequestOptions{}, nullptr);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, "{\"a\":1}");
    EXPECT_FALSE(same->pin);
    http::HttpRequestOptions sealing;
    sealing.seal_body = true;
    auto failed = seal_request_body("{}", sealing, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 1000000);
}

}  // namespace
