// 1,000 GETs through libzuka_net's C interface (the whole layer stack and the engine) beside the
// same 1,000 GETs through libcurl alone, against one local keep-alive server in the same run.
// Besides the time per GET, each line gives the process's CPU time per GET (every thread's, the
// server's included in both) and its thread sleeps per GET (voluntary context switches).
#include "zuka_net/zuka_net.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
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

asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = "hello from the bench server";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

struct Server {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    Server() {
        asio::co_spawn(ioc, accept_loop(acceptor), asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    ~Server() {
        ioc.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
};

Server& server() {
    static Server s;
    return s;
}

// The process's CPU time and voluntary context switches from construction to report().
class ProcessUsage {
public:
    ProcessUsage() : start_(now()) {}
    void report(benchmark::State& state, double gets) const {
        const rusage end = now();
        const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int failures = 0;
    std::size_t bytes = 0;
};

void on_data(void* ud, const uint8_t*, uint32_t len) { static_cast<Waiter*>(ud)->bytes += len; }
void on_complete(void* ud, const ZukaNetFetchResult* r) {
    auto* w = static_cast<Waiter*>(ud);
    {
        std::lock_guard lock(w->m);
        if (r->error_code != 0 || r->canceled) ++w->failures;
        w->done = true;
    }
    w->cv.notify_one();
}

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
    r.url = url.c_str();
    r.on_data = &on_data;
    r.on_complete = &on_complete;
    r.user_data = &w;
    r.follow_redirect = 1;
    const ProcessUsage usage;
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            {
                std::lock_guard lock(w.m);
                w.done = false;
            }
            char* e = ZukaNet_fetch(&r);
            if (e) {
                state.SkipWithError(e);
                ZukaNet_Error_free(e);
                return;
            }
            std::unique_lock lock(w.m);
            w.cv.wait(lock, [&] { return w.done; });
        }
    }
    usage.report(state, static_cast<double>(state.iterations()) * kGets);
    if (w.failures) state.SkipWithError("some requests failed");
    state.counters["us_per_get"] = benchmark::Counter(static_cast<double>(state.iterations()) * kGets,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

size_t curl_sink(char*, size_t size, size_t n, void* ud) {
    *static_cast<std::size_t*>(ud) += size * n;
    return size * n;
}

void BM_LibcurlAlone(benchmark::State& state) {
    const std::string url = server().url();
    CURL* easy = curl_easy_init();
    std::size_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_sink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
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
    usage.report(state, static_cast<double>(state.iterations()) * kGets);
    curl_easy_cleanup(easy);
    state.counters["us_per_get"] = benchmark::Counter(static_cast<double>(state.iterations()) * kGets,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Each iteration is 1,000 sequential GETs; compare the two lines' times (the ratio is what the
// layer stack and the engine add over libcurl alone).
BENCHMARK(BM_LibcurlAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZukaNetFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    // libzuka_net's threads live until the process ends.
    std::_Exit(0);
}
