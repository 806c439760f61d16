// The engine binding and the engine against a local server: request bodies of every form go up
// through the upload provider, and the engine's transfers run on the caller's io_context when it
// gives one, on a thread of the engine's own otherwise.
#include "pylox/client.hpp"
#include "pylox/http.hpp"
#include "test_server.hpp"

#include "internal.hpp"  // the engine's own, for its runnables' tasks

#include <ferrok/asio_loop_driver.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <functional>
#include <set>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

namespace zuka_net {
namespace {

namespace asio = boost::asio;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

// An io_context run by a few threads, as the library's runtime is.
struct Runtime {
    asio::io_context ioc{4};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    ~Runtime() {
        guard.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(asio::make_strand(ioc), std::move(a), asio::use_future).get();
    }
};

// A started engine, driven from `rt` when given, or by the given driver, or through `attach`.
struct Engine {
    explicit Engine(Runtime* rt, std::unique_ptr<ferrok::AsioLoopDriver> given = nullptr,
                    const std::function<void(Cronet_Engine*)>& attach = nullptr)
        : engine(Cronet_Engine_Create()), driver(std::move(given)) {
        if (rt) driver = std::make_unique<ferrok::AsioLoopDriver>(rt->ioc.get_executor());
        if (attach) attach(engine);
        else if (driver) driver->attach(engine);
        Cronet_EngineParams* params = Cronet_EngineParams_Create();
        Cronet_EngineParams_enable_http2_set(params, false);
        EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), 0);
        Cronet_EngineParams_Destroy(params);
        client = pylox::Client{engine, nullptr, nullptr};
    }
    ~Engine() {
        if (driver) driver->detach();
        Cronet_Engine_Shutdown(engine);
        Cronet_Engine_Destroy(engine);
    }
    Cronet_Engine* engine;
    std::unique_ptr<ferrok::AsioLoopDriver> driver;
    pylox::Client client{};
};

// Single-threaded io_contexts, as the library's workers are; each thread knows its index.
thread_local int t_context = -1;
struct Contexts {
    std::vector<std::unique_ptr<asio::io_context>> ioc;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    explicit Contexts(int n) {
        for (int i = 0; i < n; ++i) {
            ioc.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*ioc.back()));
        }
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, i] {
                t_context = i;
                ioc[i]->run();
            });
    }
    ~Contexts() {
        for (auto& c : ioc) c->stop();
        for (auto& t : threads) t.join();
    }
    std::vector<asio::any_io_executor> executors() const {
        std::vector<asio::any_io_executor> out;
        for (auto& c : ioc) out.emplace_back(c->get_executor());
        return out;
    }
    static int current() { return t_context; }

    // Holds context `i`'s thread in a handler until the returned object goes.
    struct Blocked {
        std::promise<void> release;
        ~Blocked() { release.set_value(); }
    };
    std::unique_ptr<Blocked> block(int i) {
        auto b = std::make_unique<Blocked>();
        asio::post(*ioc[i], [held = b->release.get_future().share()] { held.wait(); });
        return b;
    }
};

struct Outcome {
    int status = 0;
    std::string body;
    std::string error;
};

asio::awaitable<Outcome> exchange(const pylox::Client* client, std::string method, std::string url, pylox::Body body,
                                  std::int32_t request_timeout_ms = 0) {
    HeaderMap headers;
    headers.set("content-type", "text/plain");
    Cronet_UrlRequestParams* params = pylox::request_params(method, headers);
    if (request_timeout_ms) Cronet_UrlRequestParams_request_timeout_set(params, request_timeout_ms);
    auto strand = co_await asio::this_coro::executor;
    auto fut = pylox::send_raw(*client, strand, url.c_str(), params, false, std::move(body), std::nullopt);
    auto r = co_await pylox::SendFuture::wait(std::move(fut));
    Outcome out;
    if (!r) co_return out;
    if (!*r) {
        out.error = r->error().debug();
        co_return out;
    }
    out.status = (*r)->head.status;
    for (;;) {
        pylox::Frame f = co_await (*r)->body.next();
        if (f.kind != pylox::Frame::Kind::data) break;
        out.body += f.data;
    }
    co_return out;
}

class Items final : public pylox::BodyStream {
public:
    explicit Items(std::vector<Item> items) : items_(std::move(items)) {}
    asio::awaitable<std::optional<Item>> next() override {
        if (i_ < items_.size()) co_return items_[i_++];
        co_return std::nullopt;
    }

private:
    std::vector<Item> items_;
    std::size_t i_ = 0;
};

pylox::Body stream_of(std::vector<pylox::BodyStream::Item> items, std::optional<std::uint64_t> declared) {
    return pylox::Body::stream(std::make_unique<Items>(std::move(items)), declared);
}

TEST(ZukaNetEngine, StreamBodiesGoUpThroughTheUploadProvider) {
    TestServer server;
    server.route("/up", [](const SeenRequest& r) { return Reply::text("got " + std::to_string(r.body.size())); });
    Runtime rt;
    Engine e(&rt);
    const std::string url = server.url("/up");

    // With a declared length the body goes with a content-length, without one chunked.
    auto sized = rt.run(exchange(&e.client, "POST", url, stream_of({std::string("hello "), std::string("world")}, 11)));
    EXPECT_EQ(sized.status, 200);
    EXPECT_EQ(sized.body, "got 11");
    auto open = rt.run(exchange(&e.client, "PUT", url, stream_of({std::string("a"), std::string("bc")}, std::nullopt)));
    EXPECT_EQ(open.body, "got 3");
    auto seen = server.requests("/up");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "hello world");
    EXPECT_EQ(*seen[0].header("content-length"), "11");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "abc");
    EXPECT_EQ(*seen[1].header("transfer-encoding"), "chunked");

    // An error from the stream fails the upload with its text.
    auto broken = rt.run(exchange(&e.client, "POST", url,
                                  stream_of({std::string("x"), std::make_shared<const MessageError>("source broke")},
                                            std::nullopt)));
    EXPECT_EQ(broken.status, 0);
    EXPECT_NE(broken.error.find("msg: Some(\"source broke\")"), std::string::npos) << broken.error;
}

bool engine_thread_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "ferrok-http") return true;
    }
    return false;
}

TEST(ZukaNetEngine, TransfersRunOnTheCallersContextOrTheEnginesThread) {
    TestServer server;
    server.route("/slow", [](const SeenRequest& r) {
        Reply reply;
        reply.parts = {{std::chrono::milliseconds(0), "part1-"}, {std::chrono::milliseconds(50), r.target}};
        return reply;
    });
    server.route("/late", [](const SeenRequest&) {
        Reply reply = Reply::text("too late");
        reply.head_delay = std::chrono::milliseconds(3000);
        return reply;
    });
    for (const bool driven : {true, false}) {
        SCOPED_TRACE(driven ? "driven" : "own thread");
        Runtime rt;
        Engine e(driven ? &rt : nullptr);
        EXPECT_EQ(engine_thread_running(), !driven);
        // Concurrent requests, each with a body that comes in two parts.
        std::vector<std::future<Outcome>> futures;
        for (int i = 0; i < 12; ++i)
            futures.push_back(asio::co_spawn(asio::make_strand(rt.ioc),
                                             exchange(&e.client, "GET", server.url("/slow") + "?i=" + std::to_string(i),
                                                      pylox::Body::full(std::nullopt)),
                                             asio::use_future));
        for (int i = 0; i < 12; ++i) {
            auto o = futures[i].get();
            EXPECT_EQ(o.status, 200) << o.error;
            EXPECT_EQ(o.body, "part1-/slow?i=" + std::to_string(i));
        }
        // The engine's own time-out runs on the driver's timer.
        auto late = rt.run(exchange(&e.client, "GET", server.url("/late"), pylox::Body::full(std::nullopt), 200));
        EXPECT_EQ(late.status, 0);
        EXPECT_NE(late.error.find("Failed { code: 4,"), std::string::npos) << late.error;
    }
}

// With one context per thread, a transfer's socket and the engine's time-outs are waited for on the
// context that started it: a context whose thread is busy holds up no transfer of another.
TEST(ZukaNetEngine, EachContextServesTheTransfersItStarts) {
    TestServer server;
    server.route("/slow", [](const SeenRequest& r) {
        Reply reply;
        reply.parts = {{std::chrono::milliseconds(0), "part1-"}, {std::chrono::milliseconds(50), r.target}};
        return reply;
    });
    server.route("/late", [](const SeenRequest&) {
        Reply reply = Reply::text("too late");
        reply.head_delay = std::chrono::milliseconds(3000);
        return reply;
    });
    Contexts ctx(3);
    Engine e(nullptr, std::make_unique<ferrok::AsioLoopDriver>(ctx.executors(), &Contexts::current));
    EXPECT_FALSE(engine_thread_running());
    // A first request from the first context, so that the engine has met it before it blocks.
    auto first = asio::co_spawn(*ctx.ioc[0], exchange(&e.client, "GET", server.url("/slow?first"), pylox::Body::full(std::nullopt)),
                                asio::use_future)
                     .get();
    EXPECT_EQ(first.status, 200);

    auto blocked = ctx.block(0);
    std::vector<std::future<Outcome>> slow;
    for (int i = 0; i < 4; ++i)
        slow.push_back(asio::co_spawn(*ctx.ioc[1 + i % 2],
                                      exchange(&e.client, "GET", server.url("/slow") + "?i=" + std::to_string(i),
                                               pylox::Body::full(std::nullopt)),
                                      asio::use_future));
    auto late = asio::co_spawn(*ctx.ioc[2],
                               exchange(&e.client, "GET", server.url("/late"), pylox::Body::full(std::nullopt), 200),
                               asio::use_future);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(slow[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
        auto o = slow[i].get();
        EXPECT_EQ(o.status, 200) << o.error;
        EXPECT_EQ(o.body, "part1-/slow?i=" + std::to_string(i));
    }
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto timed_out = late.get();
    EXPECT_EQ(timed_out.status, 0);
    EXPECT_NE(timed_out.error.find("Failed { code: 4,"), std::string::npos) << timed_out.error;
}

// What the engine asks of its driver, recorded in front of the Asio driver that does it, with
// whether the socket was still open then.
struct RecordingDriver {
    explicit RecordingDriver(asio::any_io_executor ex) : inner(std::move(ex)) {}
    struct Call {
        int fd;
        int what;
        bool open;
    };
    ferrok::AsioLoopDriver inner;
    std::mutex m;
    std::vector<Call> calls;

    void attach(Cronet_Engine* engine) {
        inner.report_to(engine);
        Ferrok_Engine_SetLoopDriver(engine, &watch, &timer, this);
    }
    void detach() { inner.detach(); }
    static void watch(void* self, int fd, int what) {
        auto* d = static_cast<RecordingDriver*>(self);
        {
            std::lock_guard lock(d->m);
            d->calls.push_back({fd, what, ::fcntl(fd, F_GETFD) != -1});
        }
        ferrok::AsioLoopDriver::watch_function()(d->inner.context(), fd, what);
    }
    static void timer(void* self, std::int64_t ms) {
        ferrok::AsioLoopDriver::timer_function()(static_cast<RecordingDriver*>(self)->inner.context(), ms);
    }
    std::vector<Call> take() {
        std::lock_guard lock(m);
        return std::exchange(calls, {});
    }
};

// A kept-alive connection stays with the driver between requests (idle, not forgotten), and the
// engine forgets a socket before it closes it, so a socket number used again is set up anew.
TEST(ZukaNetEngine, KeptAliveSocketsStaySetUpUntilTheEngineClosesThem) {
    TestServer server;
    server.route("/a", [](const SeenRequest&) { return Reply::text("a"); });
    for (auto [path, close] : {std::pair{"/announced", Reply::Close::announced}, {"/silently", Reply::Close::silently}})
        server.route(path, [close](const SeenRequest&) {
            auto r = Reply::text("ok");
            r.close = close;
            return r;
        });
    Runtime rt;
    RecordingDriver rec(rt.ioc.get_executor());
    Engine e(nullptr, nullptr, [&](Cronet_Engine* engine) { rec.attach(engine); });
    auto get = [&](const std::string& url) {
        return rt.run(exchange(&e.client, "GET", url, pylox::Body::full(std::nullopt), 5000));
    };
    for (int i = 0; i < 3; ++i) {
        auto o = get(server.url("/a"));
        EXPECT_EQ(o.status, 200) << o.error;
        EXPECT_EQ(o.body, "a");
    }
    auto calls = rec.take();
    std::set<int> fds;
    int idle = 0;
    for (const auto& c : calls) {
        EXPECT_TRUE(c.open) << c.fd;
        EXPECT_NE(c.what, FERROK_WATCH_NONE) << c.fd;
        if (c.what == FERROK_WATCH_IDLE) ++idle;
        fds.insert(c.fd);
    }
    EXPECT_EQ(fds.size(), 1u);
    EXPECT_EQ(idle, 3);

    // An answer with "connection: close" makes the engine close the socket: forgotten first.
    for (int i = 0; i < 2; ++i) {
        auto o = get(server.url("/announced"));
        EXPECT_EQ(o.body, "ok") << i << " " << o.error;
        calls = rec.take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().what, FERROK_WATCH_NONE);
        for (const auto& c : calls) EXPECT_TRUE(c.open) << c.fd << " " << c.what;
    }
    // A server that closes each connection after its answer without saying so: the idle socket's
    // end reports nothing, and each next request finds the connection dead and makes a new one.
    const int before = server.connections();
    for (int i = 0; i < 4; ++i) {
        auto o = get(server.url("/silently"));
        EXPECT_EQ(o.status, 200) << i << " " << o.error;
        EXPECT_EQ(o.body, "ok") << i;
    }
    EXPECT_EQ(server.connections() - before, 4);
    for (const auto& c : rec.take()) EXPECT_TRUE(c.open) << c.fd << " " << c.what;
    auto again = get(server.url("/a"));
    EXPECT_EQ(again.body, "a") << again.error;
    rec.detach();
}

// A burst of requests at once opens a connection each. Once they are done only a bounded number
// of those connections stays open, the requests after them go over these, and the engine's end
// closes them all.
TEST(ZukaNetEngine, IdleConnectionsAreBoundedReusedAndClosedWithTheEngine) {
    TestServer server;
    server.route("/slow", [](const SeenRequest&) {
        Reply r = Reply::text("slow");
        r.head_delay = std::chrono::milliseconds(300);
        return r;
    });
    server.route("/a", [](const SeenRequest&) { return Reply::text("a"); });
    constexpr int kept = static_cast<int>(ferrok::kKeptConnections);
    Runtime rt;
    {
        Engine e(&rt);
        std::vector<std::future<Outcome>> at_once;
        for (int i = 0; i < 2 * kept; ++i)
            at_once.push_back(asio::co_spawn(
                asio::make_strand(rt.ioc),
                exchange(&e.client, "GET", server.url("/slow"), pylox::Body::full(std::nullopt), 5000),
                asio::use_future));
        for (auto& f : at_once) EXPECT_EQ(f.get().body, "slow");
        const int opened = server.connections();
        EXPECT_GT(opened, kept);
        EXPECT_LE(server.open_connections_once_at_most(kept, std::chrono::seconds(10)), kept);

        for (int i = 0; i < 6; ++i) {
            const bool get = i % 2 == 0;
            auto o = rt.run(exchange(&e.client, get ? "GET" : "POST", server.url("/a"),
                                     pylox::Body::full(get ? std::nullopt : std::optional<std::string>(std::string(500, 'x'))),
                                     5000));
            EXPECT_EQ(o.body, "a") << i << " " << o.error;
        }
        EXPECT_EQ(server.connections(), opened);
    }
    EXPECT_EQ(server.open_connections_once_at_most(0, std::chrono::seconds(10)), 0);
}

// A kept-alive connection set up on one context and taken up by a request on another is waited
// for there: the first context being busy holds it up no more.
TEST(ZukaNetEngine, AnIdleConnectionMovesToTheContextThatTakesItUp) {
    TestServer server;
    server.route("/a", [](const SeenRequest&) { return Reply::text("a"); });
    Contexts ctx(2);
    Engine e(nullptr, std::make_unique<ferrok::AsioLoopDriver>(ctx.executors(), &Contexts::current));
    auto get_on = [&](int i) {
        return asio::co_spawn(*ctx.ioc[i],
                              exchange(&e.client, "GET", server.url("/a"), pylox::Body::full(std::nullopt), 5000),
                              asio::use_future);
    };
    EXPECT_EQ(get_on(0).get().body, "a");

    auto blocked = ctx.block(0);
    for (int i = 0; i < 2; ++i) {
        auto o = get_on(1).get();
        EXPECT_EQ(o.body, "a") << i << " " << o.error;
    }
}

// The engine's request log names the URL asked for and the one the answer came from.
asio::awaitable<std::string> logged(const pylox::Client* client, std::string url) {
    HeaderMap headers;
    Cronet_UrlRequestParams* params = pylox::request_params("GET", headers);
    auto [receipt, log_rx] = pylox::LogReceipt::pair();
    auto strand = co_await asio::this_coro::executor;
    auto fut = pylox::send_raw(*client, strand, url.c_str(), params, true, pylox::Body::full(std::nullopt),
                               std::move(receipt));
    auto r = co_await pylox::SendFuture::wait(std::move(fut));
    if (!r || !*r) co_return std::string("<failed>");
    for (;;) {
        pylox::Frame f = co_await (*r)->body.next();
        if (f.kind != pylox::Frame::Kind::data) break;
    }
    auto item = co_await log_rx.recv();
    if (!item) co_return std::string("<no log>");
    const char* text = item->second.get();
    co_return text ? std::string(text) : std::string("<null>");
}

TEST(ZukaNetEngine, RequestLogNamesTheUrlAskedForAndTheFinalOne) {
    TestServer server;
    server.route("/moved", [&](const SeenRequest&) {
        Reply reply = Reply::text("", 302);
        reply.headers.push_back({"Location", "/here"});
        return reply;
    });
    server.route("/here", [](const SeenRequest&) { return Reply::text("here"); });
    Runtime rt;
    Engine e(&rt);
    struct Case {
        std::string path;
        std::string url, final_url;
        int redirects;
    };
    for (const Case& c : {Case{"/moved", "/moved", "/here", 1}, Case{"/here", "/here", "/here", 0}}) {
        SCOPED_TRACE(c.path);
        const auto log = boost::json::parse(rt.run(logged(&e.client, server.url(c.path)))).as_object();
        EXPECT_EQ(log.at("url").as_string(), server.url(c.url));
        EXPECT_EQ(log.at("final_url").as_string(), server.url(c.final_url));
        EXPECT_EQ(log.at("redirects").to_number<int>(), c.redirects);
        EXPECT_EQ(log.at("status").to_number<int>(), 200);
    }
}

// A runnable's task holds small callables inline and larger ones boxed: either way it runs the
// callable it was given, moves without running or copying it, and releases its captures once.
TEST(ZukaNetEngine, RunnableTasksRunWhatTheyHoldAndReleaseItOnce) {
    auto token = std::make_shared<int>(0);
    std::array<char, 200> large{};
    large[0] = 'L';
    std::string log;
    {
        ferrok::Task small([token, &log] { log += "small;"; });
        ferrok::Task big([token, large, &log] { log += std::string(1, large[0]) + ";"; });
        EXPECT_EQ(token.use_count(), 3);
        ferrok::Task moved_small(std::move(small));
        ferrok::Task moved_big;
        moved_big = std::move(big);
        EXPECT_FALSE(small);
        EXPECT_FALSE(big);
        EXPECT_EQ(token.use_count(), 3);
        moved_small();
        moved_big();
        // A runnable made from a task runs it through the C interface.
        auto* runnable = new Cronet_Runnable{std::move(moved_small)};
        Cronet_Runnable_Run(runnable);
        Cronet_Runnable_Destroy(runnable);
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(log, "small;L;small;");
}

}  // namespace
}  // namespace zuka_net
