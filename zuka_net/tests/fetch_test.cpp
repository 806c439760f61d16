// Requests through ZukaNet_fetch against a local server: callbacks, headers, redirects, time-outs,
// retries, cancellation, decompression, streamed bodies.
#include "e2e_util.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace zuka_net::test {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

TEST(ZukaNetFetch, GetDeliversHeadDataAndCompletionInOrder) {
    TestServer server;
    server.route("/hello", [](const SeenRequest&) {
        Reply r = Reply::text("hello world");
        r.headers = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-request-id", "server-id"}};
        return r;
    });
    server.route("/empty", [](const SeenRequest&) { return Reply::text(""); });
    auto r = run_harness({init_cmd({{"report", true}}),
                          fetch_cmd("a", server.url("/hello"), {{"headers", json::array{json::array{"X-Dup", "1"}, json::array{"x-dup", "2"}}}}),
                          wait_cmd("a"),
                          fetch_cmd("b", server.url("/empty"), {{"headers", json::array{json::array{"x-request-id", "mine"}, json::array{"accept", "text/plain"}}}}),
                          wait_cmd("b"),
                          {{"op", "sleep"}, {"ms", 300}}});
    // Order of one request's callbacks: head, data, completion.
    std::vector<std::string> order;
    for (const auto& l : r.lines)
        if (l.contains("cb") && s(l, "id") == "a") order.push_back(s(l, "cb"));
    EXPECT_EQ(order, (std::vector<std::string>{"response", "data", "complete"}));
    auto head = r.one("cb", "response", "a");
    EXPECT_EQ(n(head, "status"), 200);
    EXPECT_EQ(s(head, "protocol"), "http/1.1");
    EXPECT_EQ(header_values(head, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(header_values(head, "x-request-id"), (std::vector<std::string>{"server-id"}));
    EXPECT_EQ(body_of(r, "a"), "hello world");
    auto done = r.one("cb", "complete", "a");
    EXPECT_EQ(n(done, "canceled"), 0);
    EXPECT_EQ(n(done, "error_code"), 0);
    EXPECT_EQ(done.at("error_message"), nullptr);

    auto seen = server.requests("/hello").at(0);
    EXPECT_EQ(*seen.header("x-dup"), "2");  // names differing in case: the later value replaces
    EXPECT_EQ(*seen.header("accept"), "*/*");
    EXPECT_EQ(seen.header("x-request-id")->size(), 10u);
    EXPECT_EQ(seen.header("x-pylox-bypass-cookie"), nullptr);  // an engine instruction, not sent
    EXPECT_TRUE(r.find("cb", "read").empty());  // body_size 0: the read callback is never called

    // An own request id is kept and copied to a response that has none; an empty body still
    // gets its head and a successful completion.
    auto seen_b = server.requests("/empty").at(0);
    EXPECT_EQ(*seen_b.header("x-request-id"), "mine");
    EXPECT_EQ(*seen_b.header("accept"), "text/plain");
    EXPECT_EQ(header_values(r.one("cb", "response", "b"), "x-request-id"), (std::vector<std::string>{"mine"}));
    EXPECT_TRUE(r.find("cb", "data", "b").empty() || body_of(r, "b").empty());
    EXPECT_EQ(n(r.one("cb", "complete", "b"), "error_code"), 0);

    // The request report: one per request, with the status.
    auto reports = r.find("cb", "report");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(n(reports[0], "code"), 200);
    EXPECT_EQ(r.logs_containing("[rlog] req_id=\"mine\" ret=Ok(200)").size(), 1u);
    // The trace events show sensitive headers hidden.
    EXPECT_FALSE(r.logs_containing("start request host=127.0.0.1 method=GET").empty());
}

TEST(ZukaNetFetch, InvalidRequestsAreRefusedWithTheirTexts) {
    struct Case {
        json::object extra;
        std::string url;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"method", nullptr}}, "http://127.0.0.1:1/", "method is null"},
        {{{"method", "GE T"}}, "http://127.0.0.1:1/", "Invalid HTTP method"},
        {{}, "not a url", "Invalid URL format"},
        {{{"url", nullptr}}, "", "URL is null"},
        {{{"headers", json::array{json::array{"bad name", "v"}}}}, "http://127.0.0.1:1/", "Invalid header name format"},
        {{{"headers", json::array{json::array{"x", "a\nb"}}}}, "http://127.0.0.1:1/", "Invalid header value format"},
        {{{"body_size", 5}, {"no_read_callback", true}}, "http://127.0.0.1:1/", "request_body is required"},
        {{{"null_request", true}}, "http://127.0.0.1:1/", "request is null"},
    };
    std::vector<json::object> script{init_cmd()};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto c = fetch_cmd("c" + std::to_string(i), cases[i].url, cases[i].extra);
        script.push_back(c);
    }
    script.push_back({{"op", "sleep"}, {"ms", 200}});
    auto r = run_harness(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto res = r.find("op", "fetch", "c" + std::to_string(i));
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(s(res[0], "result"), cases[i].text) << i;
    }
    EXPECT_TRUE(r.find("cb", "complete").empty());  // a refused request never calls back
}

TEST(ZukaNetFetch, RedirectsFollowUpToTheLimit) {
    TestServer server;
    // /r/N redirects to /r/N-1; /r/0 answers.
    for (int i = 0; i <= 11; ++i)
        server.route("/r/" + std::to_string(i), [i](const SeenRequest&) {
            if (i == 0) return Reply::text("landed");
            Reply r = Reply::text("", 302);
            r.headers = {{"location", "/r/" + std::to_string(i - 1)}};
            return r;
        });
    server.route("/see-other", [](const SeenRequest&) {
        Reply r = Reply::text("", 303);
        r.headers = {{"location", "/after-post"}};
        return r;
    });
    server.route("/after-post", [](const SeenRequest&) { return Reply::text("after post"); });
    server.route("/cross", [&server](const SeenRequest&) {
        Reply r = Reply::text("", 307);
        r.headers = {{"location", "http://localhost:" + std::to_string(server.port()) + "/r/0"}};
        return r;
    });
    const json::array auth{json::array{"authorization", "secret"}, json::array{"cookie", "c=1"}};
    auto r = run_harness({init_cmd(),
                          fetch_cmd("ten", server.url("/r/10")), wait_cmd("ten"),
                          fetch_cmd("eleven", server.url("/r/11")), wait_cmd("eleven"),
                          fetch_cmd("nofollow", server.url("/r/1"), {{"follow_redirect", false}}), wait_cmd("nofollow"),
                          fetch_cmd("post", server.url("/see-other"), {{"method", "POST"}, {"body_chunks", json::array{"payload"}}}),
                          wait_cmd("post"),
                          fetch_cmd("cross", server.url("/cross"), {{"headers", auth}}), wait_cmd("cross")});
    EXPECT_EQ(n(r.one("cb", "response", "ten"), "status"), 200);
    EXPECT_EQ(body_of(r, "ten"), "landed");
    auto eleven = r.one("cb", "complete", "eleven");
    EXPECT_EQ(n(eleven, "error_code"), 1006);
    EXPECT_EQ(s(eleven, "error_message"), "Request failed: Too many redirect");

    auto nofollow = r.one("cb", "response", "nofollow");
    EXPECT_EQ(n(nofollow, "status"), 302);
    EXPECT_EQ(header_values(nofollow, "location"), (std::vector<std::string>{"/r/0"}));

    // A POST answered with 303 goes on as a GET without a body.
    auto after_posts = server.requests("/after-post");
    ASSERT_EQ(after_posts.size(), 1u);
    const auto& after_post = after_posts[0];
    EXPECT_EQ(after_post.method, "GET");
    EXPECT_TRUE(after_post.body.empty());
    EXPECT_EQ(after_post.header("content-length") == nullptr || *after_post.header("content-length") == "0", true);
    EXPECT_EQ(server.requests("/see-other").at(0).body, "payload");
    EXPECT_EQ(body_of(r, "post"), "after post");
    auto landed = server.requests("/r/0");
    // Across origins the credentials stay behind.
    const auto& crossed = landed.back();
    EXPECT_EQ(crossed.header("authorization"), nullptr);
    EXPECT_EQ(crossed.header("cookie"), nullptr);
    EXPECT_EQ(*server.requests("/cross").at(0).header("authorization"), "secret");
    // The redirected request kept one request id and passed the network check once.
    EXPECT_EQ(*server.requests("/r/10").at(0).header("x-request-id"), *server.requests("/r/0").at(0).header("x-request-id"));
}

// Every credential header stays behind when a redirect leaves the origin the request was made for
// (another scheme, host or port), however many hops it takes; same-origin hops keep them.
TEST(ZukaNetFetch, RedirectsAcrossOriginsDropEveryCredentialHeader) {
    TestServer server;
    TestServer other;
    const std::string port = std::to_string(server.port());
    auto redirect_to = [](std::string location, int status = 307) {
        return [location, status](const SeenRequest&) {
            Reply r = Reply::text("", status);
            r.headers = {{"location", location}};
            return r;
        };
    };
    server.route("/land", [](const SeenRequest&) { return Reply::text("landed"); });
    other.route("/land", [](const SeenRequest&) { return Reply::text("landed"); });
    server.route("/same", redirect_to("/land"));
    server.route("/host", redirect_to("http://localhost:" + port + "/land"));
    server.route("/port", redirect_to(other.url("/land"), 302));
    // Two hops on the foreign origin: the second is same-origin to the first, not to the request.
    server.route("/hop", redirect_to("http://localhost:" + port + "/hop-on"));
    server.route("/hop-on", redirect_to("/land", 301));
    // Nobody speaks TLS there: the engine's record of the follow-up shows what would be sent.
    server.route("/scheme", redirect_to("https://127.0.0.1:" + port + "/land"));

    const std::vector<std::string> secrets = {"authorization", "cookie",         "proxy-authorization",
                                              "x-ide-token",   "x-api-key",      "x-goog-api-key",
                                              "x-amz-security-token", "api-key"};
    json::array headers;
    for (const auto& h : secrets) headers.push_back(json::array{h, "secret-" + h});
    headers.push_back(json::array{"x-plain", "kept"});

    std::vector<json::object> script{init_cmd()};
    for (const char* id : {"same", "host", "port", "hop", "scheme"}) {
        script.push_back(fetch_cmd(id, server.url(std::string("/") + id), {{"headers", headers}}));
        script.push_back(wait_cmd(id));
    }
    auto r = run_harness(script);

    auto names_of = [](const std::vector<std::pair<std::string, std::string>>& hs) {
        std::set<std::string> out;
        for (const auto& [k, v] : hs) out.insert(k);
        return out;
    };
    // The landings in request order: same (this server, same host), host and hop (this server
    // through "localhost"), port (the other server).
    auto here = server.requests("/land");
    auto there = other.requests("/land");
    ASSERT_EQ(here.size(), 3u);
    ASSERT_EQ(there.size(), 1u);
    struct Case {
        std::string name;
        const SeenRequest* landed;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"same", &here[0], true}, {"host", &here[1], false}, {"hop", &here[2], false}, {"port", &there[0], false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = names_of(c.landed->headers);
        for (const auto& h : secrets) EXPECT_EQ(seen.contains(h), c.keeps) << h;
        ASSERT_NE(c.landed->header("x-plain"), nullptr);
        EXPECT_EQ(*c.landed->header("x-plain"), "kept");
        EXPECT_EQ(n(r.one("cb", "response", c.name), "status"), 200);
    }
    // The first request carried them all.
    EXPECT_EQ(*server.requests("/host").at(0).header("x-api-key"), "secret-x-api-key");

    std::vector<json::object> to_tls;
    for (const auto& init : r.trace_of("Cronet_UrlRequest_InitWithParams"))
        if (s(init, "url").starts_with("https://")) to_tls.push_back(init);
    ASSERT_EQ(to_tls.size(), 1u);
    std::set<std::string> sent;
    for (const auto& h : to_tls[0].at("headers").as_array()) sent.insert(std::string(h.as_array()[0].as_string()));
    for (const auto& h : secrets) EXPECT_FALSE(sent.contains(h)) << h;
    EXPECT_TRUE(sent.contains("x-plain"));
}

// A chunked body's trailers are not part of the head: the host sees the head's own headers only,
// however the trailers arrive.
TEST(ZukaNetFetch, TrailersOfAChunkedBodyStayOutOfTheHead) {
    TestServer server;
    auto with_trailers = [](std::chrono::milliseconds delay) {
        return [delay](const SeenRequest&) {
            Reply r;
            r.chunked = true;
            r.headers = {{"x-head", "h"}, {"trailer", "x-trailer"}};
            r.parts = {{milliseconds(0), "hel"}, {delay, "lo"}};
            r.trailers = {{"x-trailer", "t"}, {"set-cookie", "late=1"}};
            return r;
        };
    };
    server.route("/at-once", with_trailers(milliseconds(0)));
    server.route("/later", with_trailers(milliseconds(200)));
    auto r = run_harness({init_cmd(), fetch_cmd("at-once", server.url("/at-once")), wait_cmd("at-once"),
                          fetch_cmd("later", server.url("/later")), wait_cmd("later")});
    for (const char* id : {"at-once", "later"}) {
        SCOPED_TRACE(id);
        auto head = r.one("cb", "response", id);
        EXPECT_EQ(header_values(head, "x-head"), (std::vector<std::string>{"h"}));
        EXPECT_TRUE(header_values(head, "x-trailer").empty());
        EXPECT_TRUE(header_values(head, "set-cookie").empty());
        EXPECT_EQ(body_of(r, id), "hello");
        EXPECT_EQ(n(r.one("cb", "complete", id), "error_code"), 0);
    }
}

// Only HTTP and HTTPS are fetched. A server's redirect to another scheme must not make the engine
// send that protocol's bytes to whatever listens at the named port, nor read a local file.
TEST(ZukaNetFetch, UrlsOfOtherSchemesAreRefusedAlsoAfterARedirect) {
    TestServer server;
    TestServer victim;  // stands for a local service that would take the bytes
    const std::string at = "127.0.0.1:" + std::to_string(victim.port());
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"gopher", "gopher://" + at + "/_SET%20key%20x%0d%0a"},
        {"dict", "dict://" + at + "/info"},
        {"telnet", "telnet://" + at + "/"},
        {"ftp", "ftp://" + at + "/x"},
        {"file", "file:///etc/hostname"},
    };
    std::vector<json::object> script{init_cmd()};
    for (const auto& [name, url] : targets) {
        server.route("/to-" + name, [url](const SeenRequest&) {
            Reply r = Reply::text("", 302);
            r.headers = {{"location", url}};
            return r;
        });
        script.push_back(fetch_cmd("redirect-" + name, server.url("/to-" + name)));
        script.push_back(wait_cmd("redirect-" + name));
        script.push_back(fetch_cmd("direct-" + name, url));
        script.push_back(wait_cmd("direct-" + name));
    }
    auto r = run_harness(script);
    for (const auto& [name, url] : targets)
        for (const auto& id : {"redirect-" + name, "direct-" + name}) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(r.find("cb", "response", id).empty());
            EXPECT_TRUE(r.find("cb", "data", id).empty());
            auto done = r.one("cb", "complete", id);
            EXPECT_EQ(n(done, "error_code"), -302);
            EXPECT_EQ(s(done, "error_message"), "Request failed: Cronet Error: code=11 / internal_code=-302");
        }
    EXPECT_EQ(victim.connections(), 0);
}

// A POST whose body streams from the host and is answered with a redirect: 301, 302 and 303 go on
// as a GET without a body; 307 and 308 would need the body again, which is gone, so the redirect
// itself is the answer.
TEST(ZukaNetFetch, RedirectsOfStreamedPostsGoOnAsGetOrAreTheAnswer) {
    TestServer server;
    struct Case {
        int status;
        int body_size;  // 5: declared length, -1: chunked
        bool followed;
    };
    const std::vector<Case> cases = {
        {301, 5, true},   {302, 5, true},   {303, 5, true},   {307, 5, false},  {308, 5, false},
        {301, -1, true},  {302, -1, true},  {303, -1, true},  {307, -1, false}, {308, -1, false},
    };
    std::vector<json::object> script{init_cmd()};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = std::to_string(i);
        const int status = cases[i].status;
        server.route("/post/" + id, [id, status](const SeenRequest&) {
            Reply r = Reply::text("moved", status);
            r.headers = {{"location", "/land/" + id}};
            return r;
        });
        server.route("/land/" + id, [](const SeenRequest&) { return Reply::text("landed"); });
        script.push_back(fetch_cmd(id, server.url("/post/" + id),
                                   {{"method", "POST"},
                                    {"body_chunks", json::array{"he", "llo"}},
                                    {"body_size", cases[i].body_size},
                                    {"headers", json::array{json::array{"content-type", "text/plain"}}}}));
        script.push_back(wait_cmd(id));
    }
    auto r = run_harness(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string id = std::to_string(i);
        SCOPED_TRACE(std::to_string(c.status) + " body_size " + std::to_string(c.body_size));
        ASSERT_EQ(server.requests("/post/" + id).size(), 1u);
        EXPECT_EQ(server.requests("/post/" + id)[0].body, "hello");
        auto landed = server.requests("/land/" + id);
        EXPECT_EQ(n(r.one("cb", "complete", id), "error_code"), 0);
        if (c.followed) {
            ASSERT_EQ(landed.size(), 1u);
            EXPECT_EQ(landed[0].method, "GET");
            EXPECT_TRUE(landed[0].body.empty());
            EXPECT_EQ(landed[0].header("content-type"), nullptr);
            EXPECT_EQ(landed[0].header("transfer-encoding"), nullptr);
            EXPECT_EQ(n(r.one("cb", "response", id), "status"), 200);
            EXPECT_EQ(body_of(r, id), "landed");
        } else {
            EXPECT_TRUE(landed.empty());
            auto head = r.one("cb", "response", id);
            EXPECT_EQ(n(head, "status"), c.status);
            EXPECT_EQ(header_values(head, "location"), (std::vector<std::string>{"/land/" + id}));
        }
    }
}

TEST(ZukaNetFetch, TotalTimeOutEndsTheRequestOrItsBody) {
    TestServer server;
    server.route("/slow", [](const SeenRequest&) {
        Reply r;
        r.chunked = true;
        for (int i = 0; i < 10; ++i) r.parts.push_back({milliseconds(400), "tick"});
        return r;
    });
    server.route("/late-head", [](const SeenRequest&) {
        Reply r = Reply::text("late");
        r.head_delay = milliseconds(3000);
        return r;
    });
    server.route("/never", [](const SeenRequest&) { return Reply::text("x"); });
    auto r = run_harness({init_cmd(),
                          fetch_cmd("body", server.url("/slow"), {{"headers", json::array{json::array{"x-zukanet-timeout", "1"}}}}),
                          fetch_cmd("head", server.url("/late-head"), {{"headers", json::array{json::array{"x-zukanet-timeout", "1"}}}}),
                          fetch_cmd("zero", server.url("/never"), {{"headers", json::array{json::array{"x-zukanet-timeout", "0"}}}}),
                          wait_cmd("body"), wait_cmd("head"), wait_cmd("zero")});
    auto body = r.one("cb", "complete", "body");
    EXPECT_EQ(n(body, "error_code"), 1003);
    EXPECT_EQ(s(body, "error_message"), "Error reading response body: request timed out");
    EXPECT_EQ(n(r.one("cb", "response", "body"), "status"), 200);
    auto head = r.one("cb", "complete", "head");
    EXPECT_EQ(n(head, "error_code"), 1003);
    EXPECT_EQ(s(head, "error_message"), "Request failed: request timed out");
    EXPECT_EQ(s(r.one("cb", "complete", "zero"), "error_message"), "Request failed: request timed out");
    EXPECT_TRUE(server.requests("/never").empty());  // a zero time-out sends nothing
    EXPECT_EQ(server.requests("/slow").at(0).header("x-zukanet-timeout"), nullptr);
}

TEST(ZukaNetFetch, ConnectionFailuresAreRetriedTwiceUnlessTheBodyIsStreamed) {
    // A port nobody listens on: connection refused.
    unsigned short closed_port;
    {
        TestServer probe;
        closed_port = probe.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    auto r = run_harness({init_cmd(), fetch_cmd("plain", url), wait_cmd("plain"),
                          fetch_cmd("streamed", url, {{"method", "POST"}, {"body_chunks", json::array{"abc"}}}),
                          wait_cmd("streamed")});
    auto plain = r.one("cb", "complete", "plain");
    EXPECT_EQ(n(plain, "error_code"), -102);
    EXPECT_EQ(s(plain, "error_message"), "Request failed: Cronet Error: code=7 / internal_code=-102");
    EXPECT_EQ(r.trace_of("Cronet_UrlRequest_Start").size(), 4u);  // 3 for the first, 1 for the streamed one

    auto failed = run_harness({init_cmd(), fetch_cmd("dns", "http://unresolvable.test/"), wait_cmd("dns")},
                              {{"FERROK_FAULTS", "resolve_failure"}});
    EXPECT_EQ(n(failed.one("cb", "complete", "dns"), "error_code"), -105);
    EXPECT_EQ(failed.trace_of("Cronet_UrlRequest_Start").size(), 3u);
}

TEST(ZukaNetFetch, ServerErrorsAreDeliveredNotRetried) {
    TestServer server;
    server.route("/busy", [](const SeenRequest&) { return Reply::text("busy", 503); });
    auto r = run_harness({init_cmd(), fetch_cmd("a", server.url("/busy")), wait_cmd("a")});
    EXPECT_EQ(n(r.one("cb", "response", "a"), "status"), 503);
    EXPECT_EQ(server.requests("/busy").size(), 1u);
    EXPECT_EQ(r.logs_containing("response failed classification=Status code: 503").size(), 1u);
}

TEST(ZukaNetFetch, CancellationTokens) {
    TestServer server;
    server.route("/late", [](const SeenRequest&) {
        Reply r = Reply::text("late");
        r.head_delay = milliseconds(1500);
        return r;
    });
    server.route("/quick", [](const SeenRequest&) { return Reply::text("quick"); });
    auto r = run_harness({
        init_cmd(),
        // A cancel while the request waits for its head.
        {{"op", "token_create"}, {"token", "t1"}},
        fetch_cmd("waiting", server.url("/late"), {{"token", "t1"}}),
        {{"op", "sleep"}, {"ms", 300}},
        {{"op", "cancel"}, {"token", "t1"}},
        wait_cmd("waiting"),
        // A cancel on a fresh token ends the first request started with it.
        {{"op", "token_create"}, {"token", "t2"}},
        {{"op", "cancel"}, {"token", "t2"}},
        fetch_cmd("first", server.url("/quick"), {{"token", "t2"}}),
        wait_cmd("first"),
        // A cancel after the request ended has no effect on it, and is not kept for a later one.
        {{"op", "token_create"}, {"token", "t3"}},
        fetch_cmd("done", server.url("/quick"), {{"token", "t3"}}),
        wait_cmd("done"),
        {{"op", "cancel"}, {"token", "t3"}},
        fetch_cmd("later", server.url("/quick"), {{"token", "t3"}}),
        wait_cmd("later"),
        {{"op", "token_destroy"}, {"token", "t1"}},
    });
    auto waiting = r.one("cb", "complete", "waiting");
    EXPECT_EQ(n(waiting, "canceled"), 1);
    EXPECT_EQ(n(waiting, "error_code"), 0);
    EXPECT_EQ(s(waiting, "error_message"), "Request canceled by user");
    EXPECT_TRUE(r.find("cb", "response", "waiting").empty());
    EXPECT_FALSE(r.trace_of("Cronet_UrlRequest_Cancel").empty());
    EXPECT_EQ(n(r.one("cb", "complete", "first"), "canceled"), 1);
    EXPECT_EQ(n(r.one("cb", "complete", "done"), "canceled"), 0);
    EXPECT_EQ(n(r.one("cb", "complete", "later"), "canceled"), 0);
    EXPECT_EQ(body_of(r, "later"), "quick");
}

// A cancel the host makes once it has a request's completion is not kept for the next request of
// the token, even while the ended request's callback has not returned (here it waits for the next
// request to end).
TEST(ZukaNetFetch, ACancelFromTheCompletionDoesNotEndTheNextRequest) {
    TestServer server;
    server.route("/quick", [](const SeenRequest&) { return Reply::text("quick"); });
    auto r = run_harness({
        init_cmd(),
        {{"op", "token_create"}, {"token", "t"}},
        fetch_cmd("ended", server.url("/quick"),
                  {{"token", "t"}, {"cancel_in", "complete"}, {"wait_in", "complete"}, {"wait_for", "next"}}),
        {{"op", "sleep"}, {"ms", 300}},
        fetch_cmd("next", server.url("/quick"), {{"token", "t"}}),
        wait_cmd("next"),
        wait_cmd("ended"),
        {{"op", "token_destroy"}, {"token", "t"}},
    });
    EXPECT_EQ(n(r.one("cb", "complete", "ended"), "canceled"), 0);
    EXPECT_EQ(n(r.one("cb", "complete", "next"), "canceled"), 0);
    EXPECT_EQ(body_of(r, "next"), "quick");
}

// A cancel made from the request's own head or data callback ends it, whether the body's chunks keep
// coming without a wait or come slowly.
TEST(ZukaNetFetch, ACancelFromACallbackEndsTheStreamingBody) {
    TestServer server;
    const std::string chunk(32 * 1024, 'x');
    server.route("/flood", [&](const SeenRequest&) {
        Reply r;
        for (int i = 0; i < 400; ++i) r.parts.push_back({milliseconds(0), chunk});
        return r;
    });
    server.route("/slow", [&](const SeenRequest&) {
        Reply r;
        for (int i = 0; i < 40; ++i) r.parts.push_back({milliseconds(50), chunk});
        return r;
    });
    struct Case {
        std::string path;
        std::string callback;
    };
    const std::vector<Case> cases = {{"/flood", "response"}, {"/flood", "data"}, {"/slow", "response"}, {"/slow", "data"}};
    std::vector<json::object> script{init_cmd()};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        script.push_back({{"op", "token_create"}, {"token", id}});
        script.push_back(fetch_cmd(id, server.url(cases[i].path), {{"token", id}, {"cancel_in", cases[i].callback}}));
        script.push_back(wait_cmd(id));
    }
    auto r = run_harness(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        SCOPED_TRACE(cases[i].path + " " + cases[i].callback);
        auto done = r.one("cb", "complete", id);
        EXPECT_EQ(n(done, "canceled"), 1);
        EXPECT_EQ(s(done, "error_message"), "Request canceled by user");
        const auto data = r.find("cb", "data", id);
        if (cases[i].callback == "response") EXPECT_TRUE(data.empty());
        else EXPECT_EQ(data.size(), 1u);
    }
}

// A token cancelled before its request is made ends the request before anything is sent, also when
// an idle kept-alive connection is there to take it at once.
TEST(ZukaNetFetch, ARequestWhoseTokenIsAlreadyCancelledNeverReachesTheEngine) {
    TestServer server;
    server.route("/keep", [](const SeenRequest&) { return Reply::text("kept"); });
    server.route("/cancelled", [](const SeenRequest&) { return Reply::text("sent anyway"); });
    constexpr int kRounds = 24;
    std::vector<json::object> script{init_cmd(), fetch_cmd("warm", server.url("/keep")), wait_cmd("warm")};
    for (int i = 0; i < kRounds; ++i) {
        const std::string k = std::to_string(i);
        script.push_back({{"op", "token_create"}, {"token", "t" + k}});
        script.push_back({{"op", "cancel"}, {"token", "t" + k}});
        script.push_back(fetch_cmd("c" + k, server.url("/cancelled"), {{"token", "t" + k}}));
        script.push_back(wait_cmd("c" + k));
        // The connection is idle again before the next round.
        script.push_back(fetch_cmd("k" + k, server.url("/keep")));
        script.push_back(wait_cmd("k" + k));
    }
    auto r = run_harness(script);
    for (int i = 0; i < kRounds; ++i) {
        const std::string k = std::to_string(i);
        SCOPED_TRACE(i);
        auto done = r.one("cb", "complete", "c" + k);
        EXPECT_EQ(n(done, "canceled"), 1);
        EXPECT_EQ(s(done, "error_message"), "Request canceled by user");
        EXPECT_TRUE(r.find("cb", "response", "c" + k).empty());
        EXPECT_EQ(body_of(r, "k" + k), "kept");
    }
    EXPECT_TRUE(server.requests("/cancelled").empty());
    EXPECT_EQ(server.requests("/keep").size(), static_cast<std::size_t>(kRounds + 1));
    for (const auto& init : r.trace_of("Cronet_UrlRequest_InitWithParams"))
        EXPECT_FALSE(s(init, "url").ends_with("/cancelled"));
    // Every request went over the one kept-alive connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(ZukaNetFetch, DecompressionAndItsBypass) {
    TestServer server;
    const std::string text = std::string(2000, 'z') + " compressed";
    server.route("/gz", [&](const SeenRequest&) {
        Reply r = Reply::text(gzip(text));
        r.headers = {{"content-encoding", "gzip"}};
        return r;
    });
    auto r = run_harness({init_cmd(), fetch_cmd("decoded", server.url("/gz")), wait_cmd("decoded"),
                          fetch_cmd("raw", server.url("/gz"),
                                    {{"headers", json::array{json::array{"x-pylox-bypass-decompression", "1"},
                                                             json::array{"accept-encoding", "gzip"}}}}),
                          wait_cmd("raw")});
    EXPECT_EQ(body_of(r, "decoded"), text);
    EXPECT_EQ(header_values(r.one("cb", "response", "decoded"), "content-encoding"), (std::vector<std::string>{"identity"}));
    EXPECT_EQ(body_of(r, "raw"), gzip(text));
    EXPECT_EQ(header_values(r.one("cb", "response", "raw"), "content-encoding"), (std::vector<std::string>{"gzip"}));
}

TEST(ZukaNetFetch, StreamedRequestBodies) {
    TestServer server;
    server.route("/echo", [](const SeenRequest& q) { return Reply::text("got:" + q.body); });
    auto r = run_harness({init_cmd(),
                          fetch_cmd("sized", server.url("/echo"), {{"method", "PUT"}, {"body_chunks", json::array{"abc", "def"}}}),
                          wait_cmd("sized"),
                          fetch_cmd("chunked", server.url("/echo"),
                                    {{"method", "POST"}, {"body_chunks", json::array{"x", "yz"}}, {"body_size", -1}}),
                          wait_cmd("chunked"),
                          fetch_cmd("longer", server.url("/echo"), {{"method", "POST"}, {"body_chunks", json::array{"abcdef"}}, {"body_size", 3}}),
                          wait_cmd("longer"),
                          fetch_cmd("failing", server.url("/echo"), {{"method", "POST"}, {"body_chunks", json::array{"ab", "<error>"}}, {"body_size", -1}}),
                          wait_cmd("failing")});
    EXPECT_EQ(body_of(r, "sized"), "got:abcdef");
    EXPECT_EQ(r.find("cb", "read", "sized").size(), 3u);
    EXPECT_EQ(r.find("cb", "read", "sized")[0].at("capacity"), 8192);
    EXPECT_EQ(body_of(r, "chunked"), "got:xyz");
    EXPECT_EQ(*server.requests("/echo").at(1).header("transfer-encoding"), "chunked");
    // A body longer than its declared size fails instead of being cut.
    auto longer = r.one("cb", "complete", "longer");
    EXPECT_NE(n(longer, "error_code"), 0);
    EXPECT_EQ(server.requests("/echo").size(), 2u);
    auto failing = r.one("cb", "complete", "failing");
    EXPECT_NE(n(failing, "error_code"), 0);
    EXPECT_TRUE(s(failing, "error_message").starts_with("Request failed: ")) << s(failing, "error_message");
}

// Bodies of many pieces, answered within the read callback or later from another thread, go up
// whole and in order; an error or a cancel in the middle of one ends the request.
TEST(ZukaNetFetch, StreamedRequestBodiesOfManyPieces) {
    TestServer server;
    // Only the size goes back: the harness's output stays small.
    server.route("/echo", [](const SeenRequest& q) { return Reply::text(std::to_string(q.body.size())); });
    json::array pieces;
    std::string whole;
    for (int i = 0; i < 24; ++i) {
        // Full reads, short ones and one byte, so that pieces straddle the engine's buffer.
        std::string piece(i % 3 == 0 ? 8192 : i % 3 == 1 ? 1 + 311 * i : 1, static_cast<char>('a' + i));
        whole += piece;
        pieces.emplace_back(piece);
    }
    json::array broken = pieces;
    broken.insert(broken.begin() + 7, json::string("<error>"));
    struct Case {
        std::string id;
        json::array chunks;
        std::int64_t delay_ms;
        std::int64_t body_size;  // 0: the sum of the pieces
    };
    const std::vector<Case> cases{{"sized", pieces, 0, 0},
                                  {"sized_later", pieces, 5, 0},
                                  {"chunked", pieces, 0, -1},
                                  {"chunked_later", pieces, 5, -1},
                                  {"sized_error", broken, 0, 0},
                                  {"sized_error_later", broken, 5, 0},
                                  {"chunked_error", broken, 0, -1}};
    std::vector<json::object> cmds{init_cmd()};
    for (const auto& c : cases) {
        json::object extra{{"method", "POST"}, {"body_chunks", c.chunks}, {"body_delay_ms", c.delay_ms}};
        if (c.body_size != 0) extra["body_size"] = c.body_size;
        cmds.push_back(fetch_cmd(c.id, server.url("/echo"), extra));
        cmds.push_back(wait_cmd(c.id));
    }
    // A cancel while the body goes up, a piece every 50 ms.
    cmds.push_back({{"op", "token_create"}, {"token", "t"}});
    cmds.push_back(fetch_cmd("canceled", server.url("/echo"),
                             {{"method", "POST"}, {"body_chunks", pieces}, {"body_delay_ms", 50}, {"token", "t"}}));
    cmds.push_back({{"op", "sleep"}, {"ms", 300}});
    cmds.push_back({{"op", "cancel"}, {"token", "t"}});
    cmds.push_back(wait_cmd("canceled"));
    auto r = run_harness(cmds);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto done = r.one("cb", "complete", c.id);
        if (c.chunks.size() > pieces.size()) {
            EXPECT_NE(n(done, "error_code"), 0);
            EXPECT_TRUE(s(done, "error_message").starts_with("Request failed: ")) << s(done, "error_message");
            // No read is asked after the failing one.
            EXPECT_EQ(r.find("cb", "read", c.id).size(), 8u);
            continue;
        }
        EXPECT_EQ(n(done, "error_code"), 0) << s(done, "error_message");
        EXPECT_EQ(body_of(r, c.id), std::to_string(whole.size()));
        // One read a piece and one for the end, each of 8192 bytes.
        auto reads = r.find("cb", "read", c.id);
        EXPECT_EQ(reads.size(), pieces.size() + 1);
        for (const auto& read : reads) EXPECT_EQ(read.at("capacity"), 8192);
    }
    std::vector<SeenRequest> seen = server.requests("/echo");
    ASSERT_GE(seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].body, whole);
        if (i < 2) EXPECT_EQ(*seen[i].header("content-length"), std::to_string(whole.size()));
        else EXPECT_EQ(*seen[i].header("transfer-encoding"), "chunked");
    }
    auto canceled = r.one("cb", "complete", "canceled");
    EXPECT_EQ(n(canceled, "canceled"), 1);
    EXPECT_EQ(s(canceled, "error_message"), "Request canceled by user");
    EXPECT_LT(r.find("cb", "read", "canceled").size(), pieces.size() + 1);
}

TEST(ZukaNetFetch, NetworkLimitRefusesBeforeSending) {
    TestServer server;
    server.route("/x", [](const SeenRequest&) { return Reply::text("x"); });
    auto r = run_harness({init_cmd({{"network_limit", "metered"}}), fetch_cmd("a", server.url("/x")), wait_cmd("a")});
    auto a = r.one("cb", "complete", "a");
    EXPECT_EQ(n(a, "error_code"), 1004);
    EXPECT_EQ(s(a, "error_message"), "Request failed: network is limited: metered");
    EXPECT_TRUE(server.requests("/x").empty());
}

}  // namespace
}  // namespace zuka_net::test

namespace zuka_net::test {
namespace {

namespace json = boost::json;

// What the engine receives for a request: headers mapped to engine settings, per-request proxies.
TEST(ZukaNetFetch, EngineSeesMappedHeadersAndProxyChoices) {
    TestServer server;
    server.route("/x", [](const SeenRequest&) { return Reply::text("x"); });
    const std::string fixed = R"({"Fixed":{"host":"proxy.invalid","port":81,"username":"u","password":"p"}})";
    auto with = [](std::initializer_list<std::pair<const char*, const char*>> hs) {
        json::array a;
        for (auto [k, v] : hs) a.push_back(json::array{k, v});
        return a;
    };
    auto r = run_harness({init_cmd(),
                          fetch_cmd("fixed", server.url("/x"), {{"headers", with({{"X-ZukaNet-Proxy", fixed.c_str()}})}}),
                          wait_cmd("fixed"),
                          fetch_cmd("none", server.url("/x"),
                                    {{"headers", with({{"X-ZukaNet-Proxy", "\"None\""}, {"x-pylox-bypass-cookie", "1"}})}}),
                          wait_cmd("none"),
                          fetch_cmd("bad", server.url("/x"), {{"headers", with({{"X-ZukaNet-Proxy", "{nope"}, {"transfer-encoding", "chunked"}})}}),
                          wait_cmd("bad")});
    auto inits = r.trace_of("Cronet_UrlRequest_InitWithParams");
    auto headers_of = [](const json::object& t) {
        std::map<std::string, std::string> m;
        for (const auto& h : t.at("headers").as_array()) m[std::string(h.as_array()[0].as_string())] = h.as_array()[1].as_string();
        return m;
    };
    ASSERT_GE(inits.size(), 3u);
    auto fixed_h = headers_of(inits.front());
    EXPECT_EQ(fixed_h["x-plexsec-proxy-location"], "http://proxy.invalid:81;https=proxy.invalid:81");
    EXPECT_FALSE(fixed_h.contains("x-zukanet-proxy"));
    EXPECT_EQ(n(inits.front(), "load_flags"), 0);
    EXPECT_EQ(s(inits.front(), "credentials"), "u");
    EXPECT_NE(n(r.one("cb", "complete", "fixed"), "error_code"), 0);  // nobody answers at that proxy

    auto none = inits[inits.size() - 2];
    EXPECT_EQ(n(none, "load_flags"), 128);
    EXPECT_EQ(headers_of(none)["x-pylox-bypass-cookie"], "0");
    auto bad = inits.back();
    EXPECT_TRUE(bad.at("load_flags").is_null());
    EXPECT_FALSE(headers_of(bad).contains("x-zukanet-proxy"));
    EXPECT_FALSE(headers_of(bad).contains("transfer-encoding"));  // a whole body has an exact length
    EXPECT_EQ(body_of(r, "bad"), "x");
}

}  // namespace
}  // namespace zuka_net::test

namespace zuka_net::test {
namespace {

namespace json = boost::json;

// Slow (about 31 seconds): the idle time-out is fixed at 30 seconds.
// A proxy that accepts every CONNECT with a head of its own and then closes the tunnel.
class TunnelThatCloses {
public:
    TunnelThatCloses() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "proxy socket";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
                std::string head;
                char buf[1024];
                for (ssize_t k; head.find("\r\n\r\n") == std::string::npos && (k = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    head.append(buf, static_cast<std::size_t>(k));
                if (head.starts_with("CONNECT ")) ++connects_;
                const std::string answer = "HTTP/1.1 200 Connection established\r\nx-proxy: tunnel\r\n\r\n";
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~TunnelThatCloses() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    unsigned short port() const { return port_; }
    int connects() const { return connects_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> connects_{0};
    std::thread thread_;
};

// The proxy's answer to CONNECT is not the response: a tunnel that ends before the server answered
// gives a failed request, not a head with the proxy's status and headers.
TEST(ZukaNetFetch, AProxysTunnelAnswerIsNotTheResponse) {
    TunnelThatCloses proxy;
    const std::string fixed = R"({"Fixed":{"host":"127.0.0.1","port":)" + std::to_string(proxy.port()) + "}}";
    auto r = run_harness({init_cmd(),
                          fetch_cmd("tls", "https://127.0.0.1:9/x",
                                    {{"headers", json::array{json::array{"X-ZukaNet-Proxy", fixed}}}}),
                          wait_cmd("tls")});
    EXPECT_EQ(proxy.connects(), 1);
    EXPECT_TRUE(r.find("cb", "response", "tls").empty());
    auto done = r.one("cb", "complete", "tls");
    EXPECT_NE(n(done, "error_code"), 0);
    EXPECT_TRUE(s(done, "error_message").starts_with("Request failed: ")) << s(done, "error_message");
}

TEST(ZukaNetFetch, StreamedBodyIdleForThirtySecondsTimesOut) {
    TestServer server;
    server.route("/up", [](const SeenRequest& q) { return Reply::text("got:" + q.body); });
    auto r = run_harness({init_cmd(),
                          fetch_cmd("idle", server.url("/up"),
                                    {{"method", "POST"}, {"body_chunks", json::array{"late"}}, {"body_delay_ms", 31000}}),
                          wait_cmd("idle", 40000), {{"op", "sleep"}, {"ms", 1500}}});
    auto idle = r.one("cb", "complete", "idle");
    EXPECT_EQ(n(idle, "error_code"), 1003);
    EXPECT_EQ(s(idle, "error_message"), "Request failed: request timed out");
    // The host's late answer finds nobody waiting.
    EXPECT_EQ(s(r.one("cb", "read_done_error"), "error"), "Failed to send result");
}

// A callback that waits for a request started while it runs: the new request goes to another
// worker, so both end.
TEST(ZukaNetFetch, ACallbackMayWaitForARequestStartedMeanwhile) {
    TestServer server;
    server.route("/a", [](const SeenRequest&) { return Reply::text("a"); });
    server.route("/b", [](const SeenRequest&) { return Reply::text("b"); });
    for (const char* in : {"response", "complete"}) {
        SCOPED_TRACE(in);
        auto r = run_harness({init_cmd(), fetch_cmd("a", server.url("/a"), {{"wait_in", in}, {"wait_for", "b"}}),
                              {{"op", "wait_blocked"}, {"id", "a"}}, fetch_cmd("b", server.url("/b")), wait_cmd("b"),
                              wait_cmd("a")});
        EXPECT_TRUE(r.one("cb", "waited", "a").at("ok").as_bool());
        EXPECT_EQ(n(r.one("cb", "complete", "a"), "error_code"), 0);
        EXPECT_EQ(body_of(r, "b"), "b");
    }
}

}  // namespace
}  // namespace zuka_net::test
