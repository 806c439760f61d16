// The HTTP client's event streams: splitting a 10 MB event stream into events beside a memchr scan
// of the same bytes, and one streamed request against a local back end beside libcurl alone.

#include "mock_backend.hpp"

#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/sse.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>

namespace {

using namespace corvo::http;
namespace asio = boost::asio;

// About 10 MB of model-stream events: ids, names and JSON deltas of varied length.
const std::string& event_bytes() {
    static const std::string bytes = [] {
        std::string out;
        std::size_t n = 0;
        while (out.size() < 10 * 1024 * 1024) {
            std::string text(40 + (n * 37) % 400, 'x');
            out += fmt::format("id: {}\nevent: delta\ndata: {{\"index\":{},\"text\":\"{}\"}}\n\n", n, n, text);
            ++n;
        }
        return out;
    }();
    return bytes;
}

constexpr std::size_t chunk = 16 * 1024;

void BM_MemchrScan(benchmark::State& state) {
    const std::string& bytes = event_bytes();
    for (auto _ : state) {
        std::size_t lines = 0;
        const char* p = bytes.data();
        const char* end = p + bytes.size();
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(hit) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

void BM_SplitEvents(benchmark::State& state) {
    const std::string& bytes = event_bytes();
    std::string_view all(bytes);
    for (auto _ : state) {
        SseParser parser;
        SseEvent e;
        std::size_t events = 0;
        for (std::size_t i = 0; i < all.size(); i += chunk) {
            parser.feed(all.substr(i, chunk));
            while (parser.next(e)) {
                benchmark::DoNotOptimize(e.data.data());
                ++events;
            }
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SplitEvents)->Unit(benchmark::kMillisecond);

corvo::http_test::MockBackend& backend() {
    static corvo::http_test::MockBackend* server = [] {
        auto* s = new corvo::http_test::MockBackend();
        s->script({corvo::http_test::sse({"event: delta\ndata: {\"t\":1}\n\n", "event: done\ndata: {}\n\n"})});
        return s;
    }();
    return *server;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_CurlAlone(benchmark::State& state) {
    std::string url = backend().url() + "/api/agent/v3/create_agent_task";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (auto _ : state) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"task_id":"t","request_seq":1,"queue_id":null})");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace bench_records {
struct Body {
    std::string task_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(Body, (), (task_id, request_seq, queue_id))
}  // namespace bench_records

namespace {

using bench_records::Body;

asio::awaitable<std::size_t> drain(SseEventStream& stream) {
    std::size_t n = 0;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return n;
        ++n;
    }
}

void BM_StreamedRequest(benchmark::State& state) {
    LlmApiPaths paths;
    paths.base_url = paths.dcdn_base_url = backend().url();
    auto client = std::make_shared<HTTPClient>(ClientContext{}, paths);
    client->transport = plain_transport(std::make_shared<PlainClientCache>(
        corvo::base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
    for (auto _ : state) {
        auto stream = spawn_event_stream(client, "POST", "api/agent/v3/create_agent_task",
                                         stream_body(Body{"t", std::nullopt, std::nullopt}));
        auto n = asio::co_spawn(corvo::base::task_runtime().executor(), drain(stream), asio::use_future).get();
        if (n != 2) state.SkipWithError("the stream did not end with its final event");
    }
}
BENCHMARK(BM_StreamedRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
