// The host network bridge: 10 MB of events handed over in 16 KiB OnDataReceived calls and read
// as events, beside the event splitter alone on the same bytes; and one in-process host fetch of a
// small JSON body, beside encoding the request and decoding the reply. Each reference runs in a
// task on the runtime, timed as its row is.
#include "figure_table.hpp"

#include "infrastructure/http/sse.hpp"
#include "infrastructure/net_bridge/bridge.hpp"

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
using namespace corvo;

constexpr std::size_t chunk_bytes = 16 * 1024;

const std::string& event_bytes() {
    static const std::string bytes = [] {
        std::string out;
        const std::string data(200, 'x');
        for (int i = 0; out.size() < 10'000'000; ++i) out += "id: " + std::to_string(i) + "\nevent: delta\ndata: " + data + "\n\n";
        return out;
    }();
    return bytes;
}

const std::string reply_body = R"({"code":0,"message":"success","data":{"items":[1,2,3],"name":"bench"}})";

// Looked up once, as a host does.
const BP_ZukaNetTable& callbacks() {
    static const auto* table = static_cast<const BP_ZukaNetTable*>(BP_GetInterface("BP_ZUKANET_CLIENT;1.0"));
    return *table;
}

// The host: answers every fetch at once, on the calling thread, with the body for its URL.
void bench_fetch(const HostFetchRequest* r) {
    const bool events = std::string_view(r->url).ends_with("/events");
    const std::string& body = events ? event_bytes() : reply_body;
    callbacks().on_response_started(r->request_id, 200, "OK", nullptr, 0);
    for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
        const std::size_t n = std::min(chunk_bytes, body.size() - at);
        callbacks().on_data_received(r->request_id, reinterpret_cast<const std::uint8_t*>(body.data() + at), n);
    }
    callbacks().on_complete(r->request_id, 0);
}
void no_cancel(const char*) {}
void no_ws(const HostWsConnectRequest*) {}
void no_id(const char*) {}
void no_send(const char*, const char*, std::uint64_t) {}
const BB_ZukaNetServerTable bench_table_host{bench_fetch, no_cancel, no_ws, no_id, no_send, no_id, no_id};
const void* bench_getter(const char* name) {
    return std::string_view(name) == BB_ZUKANET_SERVER_NAME ? &bench_table_host : nullptr;
}

template <class T>
T run_on_runtime(asio::awaitable<T> a) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(a), asio::use_future).get();
}

void BM_HostEventsToSseEvents(benchmark::State& state) {
    zuka::ffi::set_host_getter(bench_getter);
    for (auto _ : state) {
        std::size_t count = run_on_runtime([]() -> asio::awaitable<std::size_t> {
            auto r = net_bridge::BridgeRequest::create("https://bench.test/events");
            r.set_transport(net_bridge::TransportChoice::host_network());
            auto resp = co_await net_bridge::request_builder_send_streaming(std::move(r));
            std::size_t n = 0;
            if (!resp) co_return n;
            for (;;) {
                auto got = co_await resp->events.next_events();
                if (!got || got->empty()) break;
                n += got->size();
            }
            co_return n;
        }());
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_HostEventsToSseEvents)->Unit(benchmark::kMillisecond);

// In a task on the runtime, handed over and waited for as the events above are: the same work runs
// slower on a worker woken for it than on this thread, which stays on one busy CPU.
void BM_SplitterAlone(benchmark::State& state) {
    const std::string& bytes = event_bytes();
    for (auto _ : state) {
        std::size_t count = run_on_runtime([&bytes]() -> asio::awaitable<std::size_t> {
            http::SseParser parser;
            http::SseEvent e;
            std::size_t n = 0;
            for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes) {
                parser.feed(std::string_view(bytes).substr(at, chunk_bytes));
                while (parser.next(e)) ++n;
            }
            co_return n;
        }());
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_SplitterAlone)->Unit(benchmark::kMillisecond);

constexpr int fetches_per_run = 100;

// 100 fetches in one task, timed inside it: the handing over to the runtime and the wake of the
// waiting thread are not measured (on a loaded machine they alone are more than the reference).
void BM_HostFetch(benchmark::State& state) {
    zuka::ffi::set_host_getter(bench_getter);
    for (auto _ : state) {
        auto [got, took] = run_on_runtime([]() -> asio::awaitable<std::pair<std::size_t, double>> {
            std::size_t n = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < fetches_per_run; ++i) {
                auto r = net_bridge::BridgeRequest::create("https://bench.test/json");
                r.set_transport(net_bridge::TransportChoice::host_network());
                r.set_body(boost::json::serialize(boost::json::object{{"query", "bench"}, {"page", 1}}));
                auto resp = co_await net_bridge::request_builder_send(std::move(r));
                n += resp ? boost::json::parse(resp->body).as_object().size() : 0;
            }
            co_return std::pair{n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
        }());
        benchmark::DoNotOptimize(got);
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_HostFetch)->UseManualTime()->Unit(benchmark::kMicrosecond);

// In one task, timed inside it, as the fetches are.
void BM_EncodeAndDecode(benchmark::State& state) {
    for (auto _ : state) {
        const double took = run_on_runtime([]() -> asio::awaitable<double> {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < fetches_per_run; ++i) {
                auto body = boost::json::serialize(boost::json::object{{"query", "bench"}, {"page", 1}});
                benchmark::DoNotOptimize(body);
                auto reply = boost::json::parse(reply_body);
                benchmark::DoNotOptimize(reply);
            }
            co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }());
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_EncodeAndDecode)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The figures are the bridge's own work: its info lines (three a fetch) written to standard
    // error would be most of it.
    corvo::base::logger().set_level(spdlog::level::warn);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{
            bench_table::beside("10 MB of events in 16 KiB host callbacks to events", t.ms("BM_HostEventsToSseEvents"),
                                t.ms("BM_SplitterAlone"), "ms", "(the splitter alone)", bench_table::ratio_at_most(1.5)),
            bench_table::beside("100 in-process host fetches of a small JSON body", t.us("BM_HostFetch/manual_time"),
                                t.us("BM_EncodeAndDecode/manual_time"), "us", "(encoding and decoding alone)",
                                bench_table::ratio_at_most(3), 1)};
    });
}
