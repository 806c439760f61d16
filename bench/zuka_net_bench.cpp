// 1,000 GETs through libzuka_net's C interface (the whole layer stack and the engine) beside the
// same 1,000 GETs through libcurl alone, against one local keep-alive server in the same run. A
// third line sends them through the engine's own C functions on one worker thread, as the library
// runs it but without the layers, so that the stack's own part of the difference shows.
// Besides the time per GET, each line gives the process's CPU time per GET (every thread's, the
// server's included in both) and its thread sleeps per GET (voluntary context switches).
#include "zuka_net/zuka_net.h"

#include <ferrok/asio_loop_driver.hpp>
#include <ferrok/ferrok.h>

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sys/resource.h>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr int kGets = 1000;

// Serves one connection until the client closes it, an error comes or a request asks not to keep
// it alive. Returning destroys the stream, which closes the socket.
asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // The buffer outlives each request because a read may take in bytes that belong to the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> req;
        // as_tuple gives the error back as a value, so a client hanging up ends the loop without
        // an exception.
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = "hello from the bench server";
        res.keep_alive(req.keep_alive());
        // Sets Content-Length, 27 for this body, which tells the client where the reply ends while
        // the connection stays open.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

// The acceptor is held by reference and has to outlive this coroutine. Each connection gets a
// session of its own on the same executor, so a slow one does not hold up the next accept.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

struct Server {
    asio::io_context ioc;
    // Port 0 lets the system choose a free port; url() reads back the one it chose.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    Server() {
        // The accept loop is queued before the thread starts, since run() returns at once when it
        // finds no work.
        asio::co_spawn(ioc, accept_loop(acceptor), asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    ~Server() {
        // An accept is always pending, so run() would not return by itself. The join has to come
        // before the members are destroyed, as the thread still uses them until then.
        ioc.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
};

// Started by the first benchmark that asks for it and shared by the others, so they all talk to
// the same server.
Server& server() {
    static Server s;
    return s;
}

// The time per GET, and the process's CPU time and voluntary context switches per GET from
// construction to report().
class ProcessUsage {
public:
    ProcessUsage() : start_(now()) {}
    void report(benchmark::State& state) const {
        // An iteration is 1,000 GETs, so three iterations divide the totals by 3,000.
        const double gets = static_cast<double>(state.iterations()) * kGets;
        // The rate is GETs per second of measured time, and the inversion makes it time per GET:
        // 3,000 GETs in 0.3 s are 10,000 a second, or 100 us each.
        state.counters["us_per_get"] =
            benchmark::Counter(gets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        const rusage end = now();
        // Joins the two parts of a timeval in microseconds: 1 s and 250,000 us give 1,250,000.
        const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        // User and system time together, less what the process had used before construction. Build
        // this object after the setup, or the setup is counted too.
        const double cpu = us(end.ru_utime) + us(end.ru_stime) - us(start_.ru_utime) - us(start_.ru_stime);
        state.counters["cpu_us_per_get"] = cpu / gets;
        state.counters["sleeps_per_get"] = static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) / gets;
    }

private:
    static rusage now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u;
    }
    rusage start_;
};

// One request in flight at a time; the completion callback wakes the loop.
struct Waiter {
    // Guards done and failures, which the completion callback writes on another thread than the
    // one that waits.
    std::mutex m;
    std::condition_variable cv;
    // The wait tests this flag, so a completion that arrives before the wait begins is not lost,
    // and a spurious wake-up does not pass for one.
    bool done = false;
    int failures = 0;
    std::size_t bytes = 0;
};

void on_data(void* ud, const uint8_t*, uint32_t len) { static_cast<Waiter*>(ud)->bytes += len; }
void on_complete(void* ud, const ZukaNetFetchResult* r) {
    auto* w = static_cast<Waiter*>(ud);
    {
        std::lock_guard lock(w->m);
        // Counts transport errors and cancellations; the HTTP status is not looked at.
        if (r->error_code != 0 || r->canceled) ++w->failures;
        w->done = true;
    }
    w->cv.notify_one();
}

// The static's initialiser runs once per process, however often the benchmark function is entered.
void init_library() {
    static bool ok = [] {
        ZukaNetInitConfig c{};
        c.pylox_params.domain_httpdns = "httpdns.bench";
        c.pylox_params.domain_netlog = "netlog.bench";
        c.pylox_params.app_id = "1";
        c.pylox_params.device_id = "bench";
        c.pylox_params.gorv_host_first = "";
        c.storage_path = "/tmp";
        c.enable_http2 = 1;
        char* e = ZukaNet_init(nullptr, &c);
        if (e) std::fprintf(stderr, "ZukaNet_init: %s\n", e);
        ZukaNet_Error_free(e);
        return e == nullptr;
    }();
    (void)ok;
}

void BM_ZukaNetFetch(benchmark::State& state) {
    init_library();
    const std::string url = server().url();
    Waiter w;
    ZukaNetFetchRequest r{};
    r.method = "GET";
    // The request only points at the text, so url has to stay alive and unchanged while requests
    // use it.
    r.url = url.c_str();
    r.on_data = &on_data;
    r.on_complete = &on_complete;
    r.user_data = &w;
    r.follow_redirect = 1;
    // Taken after the library's start and the server's, so neither is charged to the GETs.
    const ProcessUsage usage;
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            {
                std::lock_guard lock(w.m);
                // Cleared before the fetch, because the completion may come before ZukaNet_fetch
                // returns. Clearing it afterwards could wipe that out and leave the wait below
                // without an end.
                w.done = false;
            }
            char* e = ZukaNet_fetch(&r);
            if (e) {
                // The text is handed on before it is freed.
                state.SkipWithError(e);
                ZukaNet_Error_free(e);
                return;
            }
            std::unique_lock lock(w.m);
            w.cv.wait(lock, [&] { return w.done; });
        }
    }
    usage.report(state);
    if (w.failures) state.SkipWithError("some requests failed");
}

size_t curl_sink(char*, size_t size, size_t n, void* ud) {
    *static_cast<std::size_t*>(ud) += size * n;
    // libcurl takes any other number than the one it passed in as a write error and fails the
    // transfer.
    return size * n;
}

void BM_LibcurlAlone(benchmark::State& state) {
    const std::string url = server().url();
    // One handle serves all the GETs, so its connection is kept and reused from one to the next.
    CURL* easy = curl_easy_init();
    std::size_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_sink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    // Keeps libcurl from using signals, which do not go well with the other threads of this
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    const ProcessUsage usage;
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    usage.report(state);
    curl_easy_cleanup(easy);
}

// The engine on one single-threaded io_context, as one of the library's workers runs it: the host's
// thread posts each request's start there and waits, the engine's callbacks run on the worker.
class EngineOnWorker {
public:
    // Sets up the engine and the objects each request shares, then starts the worker. A failed
    // start is only remembered in started_; the rest is still built, so the destructor has the
    // same things to take down either way.
    EngineOnWorker() : engine_(Cronet_Engine_Create()), driver_(ioc_.get_executor()) {
        driver_.attach(engine_);
        Cronet_EngineParams* params = Cronet_EngineParams_Create();
        Cronet_EngineParams_enable_http2_set(params, true);
        started_ = Cronet_Engine_StartWithParams(engine_, params) == FERROK_RESULT_SUCCESS;
        Cronet_EngineParams_Destroy(params);
        executor_ = Cronet_Executor_CreateWith(&execute);
        callback_ = Cronet_UrlRequestCallback_CreateWith(&on_redirect, &on_started, &on_read, &on_succeeded,
                                                         &on_failed, &on_canceled);
        // The callbacks are static functions; self() finds this object again through the context.
        Cronet_UrlRequestCallback_SetClientContext(callback_, this);
        buffer_ = Cronet_Buffer_Create();
        Cronet_Buffer_InitWithAlloc(buffer_, 0x4000);
        // Last, so that the members the callbacks use exist before the worker can run any of them.
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EngineOnWorker() {
        // The last request is still held, since get() only drops the one before it. It is
        // destroyed on the worker like the others, and finish(true) merely ends the wait without
        // counting a failure.
        post_and_wait([this] {
            drop_request();
            finish(true);
        });
        driver_.detach();
        Cronet_Engine_Shutdown(engine_);
        guard_.reset();
        ioc_.stop();
        // After the join no callback can run, so the buffer, callback and executor they use can be
        // destroyed.
        thread_.join();
        Cronet_Buffer_Destroy(buffer_);
        Cronet_UrlRequestCallback_Destroy(callback_);
        Cronet_Executor_Destroy(executor_);
        Cronet_Engine_Destroy(engine_);
    }
    bool started() const { return started_; }
    int failures() const { return failures_; }

    // Blocks until the request has ended, which is why the lambda may hold url by reference. Calls
    // must come one at a time, because done_ and request_ serve a single request.
    void get(const std::string& url) {
        post_and_wait([this, &url] {
            // The previous request goes here and not in its own final callback, where the engine
            // would still be in the middle of calling out for it.
            drop_request();
            request_ = Cronet_UrlRequest_Create();
            Cronet_UrlRequestParams* params = Cronet_UrlRequestParams_Create();
            Cronet_UrlRequestParams_http_method_set(params, "GET");
            // Start is tried only if the initialisation succeeded.
            const bool ok =
                Cronet_UrlRequest_InitWithParams(request_, engine_, url.c_str(), params, callback_, executor_) ==
                    FERROK_RESULT_SUCCESS &&
                Cronet_UrlRequest_Start(request_) == FERROK_RESULT_SUCCESS;
            Cronet_UrlRequestParams_Destroy(params);
            // A request that never started gets no final callback, so the wait is ended here.
            // Otherwise on_succeeded, on_failed or on_canceled ends it.
            if (!ok) finish(false);
        });
    }

private:
    // Runnables run on the thread that hands them over, one at a time: one handed over from inside
    // another waits for it to return.
    static void execute(Cronet_Executor*, Cronet_Runnable* runnable) {
        // Queue and flag belong to the thread, so they need no lock.
        thread_local std::deque<Cronet_Runnable*> queue;
        thread_local bool running = false;
        queue.push_back(runnable);
        // Suppose a read callback asks for the next read and that hands over another runnable: it
        // is queued, this call returns, and the loop further up the stack runs it once the first
        // is done. Run directly, the callbacks would nest deeper with every read.
        if (running) return;
        running = true;
        while (!queue.empty()) {
            Cronet_Runnable* next = queue.front();
            queue.pop_front();
            Cronet_Runnable_Run(next);
            // The executor owns what it is handed and has to free it after running it.
            Cronet_Runnable_Destroy(next);
        }
        running = false;
    }
    static EngineOnWorker* self(Cronet_UrlRequestCallback* cb) {
        return static_cast<EngineOnWorker*>(Cronet_UrlRequestCallback_GetClientContext(cb));
    }
    static void on_redirect(Cronet_UrlRequestCallback*, Cronet_UrlRequest* r, Cronet_UrlResponseInfo*, const char*) {
        // The engine stops at a redirect until it is told to go on; without this call the request
        // would never end.
        Cronet_UrlRequest_FollowRedirect(r);
    }
    static void on_started(Cronet_UrlRequestCallback* cb, Cronet_UrlRequest* r, Cronet_UrlResponseInfo*) {
        // Starts the chain of reads: each finished read asks for the next in on_read, until the
        // body ends and on_succeeded comes instead. The one buffer is filled again each time, as
        // its content is not needed.
        Cronet_UrlRequest_Read(r, self(cb)->buffer_);
    }
    static void on_read(Cronet_UrlRequestCallback* cb, Cronet_UrlRequest* r, Cronet_UrlResponseInfo*, Cronet_Buffer*,
                        uint64_t) {
        Cronet_UrlRequest_Read(r, self(cb)->buffer_);
    }
    static void on_succeeded(Cronet_UrlRequestCallback* cb, Cronet_UrlRequest*, Cronet_UrlResponseInfo*) {
        self(cb)->finish(true);
    }
    static void on_failed(Cronet_UrlRequestCallback* cb, Cronet_UrlRequest*, Cronet_UrlResponseInfo*, Cronet_Error*) {
        self(cb)->finish(false);
    }
    static void on_canceled(Cronet_UrlRequestCallback* cb, Cronet_UrlRequest*, Cronet_UrlResponseInfo*) {
        self(cb)->finish(false);
    }

    template <class F>
    void post_and_wait(F f) {
        {
            std::lock_guard lock(m_);
            // Reset before the post, since the worker may finish the request before this thread
            // reaches the wait.
            done_ = false;
        }
        asio::post(ioc_, std::move(f));
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return done_; });
    }
    // Every path that ends a request or a posted task comes through here exactly once, or
    // post_and_wait would not return.
    void finish(bool ok) {
        {
            std::lock_guard lock(m_);
            if (!ok) ++failures_;
            done_ = true;
        }
        cv_.notify_one();
    }
    // On the worker, once the request has ended.
    void drop_request() {
        if (request_) Cronet_UrlRequest_Destroy(request_);
        request_ = nullptr;
    }

    // The hint of 1 tells asio that a single thread runs this context.
    asio::io_context ioc_{1};
    // Keeps run() from returning while the worker is idle between two requests.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
    // The constructor's initialiser list relies on this order: ioc_ comes before driver_, which
    // takes its executor.
    Cronet_Engine* engine_;
    ferrok::AsioLoopDriver driver_;
    bool started_ = false;
    Cronet_Executor* executor_ = nullptr;
    Cronet_UrlRequestCallback* callback_ = nullptr;
    Cronet_Buffer* buffer_ = nullptr;
    Cronet_UrlRequest* request_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    int failures_ = 0;
};

void BM_EngineOnWorker(benchmark::State& state) {
    const std::string url = server().url();
    EngineOnWorker engine;
    if (!engine.started()) {
        state.SkipWithError("the engine did not start");
        // The destructor still runs here and stops the worker thread.
        return;
    }
    // Begins after the engine is up, so its start is not part of the figures.
    const ProcessUsage usage;
    for (auto _ : state)
        for (int i = 0; i < kGets; ++i) engine.get(url);
    usage.report(state);
    if (engine.failures()) state.SkipWithError("some requests failed");
}

}  // namespace

// Each iteration is 1,000 sequential GETs. BM_ZukaNetFetch against BM_LibcurlAlone is what the
// library adds in all; BM_EngineOnWorker against BM_LibcurlAlone is the engine's part with its
// thread hand-offs, and BM_ZukaNetFetch against BM_EngineOnWorker the layer stack's.
BENCHMARK(BM_LibcurlAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The fixed count and the real time become part of the benchmark's name,
// "BM_ZukaNetFetch/iterations:3/real_time", by which main looks the result up. Change them in both
// places together.
BENCHMARK(BM_ZukaNetFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EngineOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    // Called while the process has no other thread of its own making yet, as libcurl asks for its
    // global setup; the server and the engines start later, inside the benchmarks.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The function turns the collected times into table rows, each set against the same libcurl
    // figure.
    const int status = bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        const double curl = t.ms("BM_LibcurlAlone/iterations:3/real_time");
        return std::vector{bench_table::beside("1,000 GETs through libzuka_net", t.ms("BM_ZukaNetFetch/iterations:3/real_time"),
                                               curl, "ms", "(libcurl alone)", bench_table::no_target(), 1),
                           bench_table::beside("  through the engine on one worker",
                                               t.ms("BM_EngineOnWorker/iterations:3/real_time"), curl, "ms",
                                               "(libcurl alone)", bench_table::no_target(), 1)};
    });
    if (status != 0) return status;
    // libzuka_net's threads live until the process ends.
    std::_Exit(0);
}
