// The HTTP client's event streams: splitting 1 MB and 10 MB of event stream, handed over in 1 kB
// chunks, into events (the time per MB should stay flat: the splitter is linear in the body),
// beside a plain Boost.JSON parse of the same events' data and a memchr scan of the same bytes;
// and one streamed request against a local back end beside libcurl alone on the same stream (the
// same request, headers and body, and its body split into events the same way; the request timed
// as the task that makes it waits for it, libcurl on the thread that calls it). A table
// of the time per MB at both sizes, and of the streamed request against libcurl alone, follows the
// runs.

#include "figure_table.hpp"
#include "mock_backend.hpp"

#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/sse.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace corvo::http;
namespace asio = boost::asio;

constexpr std::int64_t one_mb = 1 << 20;
constexpr std::int64_t ten_mb = 10 << 20;
constexpr std::size_t chunk = 1024;

// A body of about `size` bytes of model-stream events (ids, names and JSON deltas of varied
// length), and the data of its events.
struct EventBody {
    std::string bytes;
    std::vector<std::string> data;
};

const EventBody& body_of(std::int64_t size) {
    static std::map<std::int64_t, EventBody> bodies;
    auto [at, fresh] = bodies.try_emplace(size);
    if (fresh) {
        EventBody& b = at->second;
        for (std::size_t n = 0; b.bytes.size() < static_cast<std::size_t>(size); ++n) {
            std::string text(40 + (n * 37) % 400, 'x');
            b.data.push_back(fmt::format("{{\"index\":{},\"text\":\"{}\"}}", n, text));
            b.bytes += fmt::format("id: {}\nevent: delta\ndata: {}\n\n", n, b.data.back());
        }
    }
    return at->second;
}

void BM_MemchrScan(benchmark::State& state) {
    const std::string& bytes = body_of(state.range(0)).bytes;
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
BENCHMARK(BM_MemchrScan)->Arg(one_mb)->Arg(ten_mb)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParse(benchmark::State& state) {
    const EventBody& body = body_of(state.range(0));
    for (auto _ : state) {
        for (const auto& data : body.data) {
            auto value = boost::json::parse(data);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.bytes.size()));
}
BENCHMARK(BM_PlainJsonParse)->Arg(one_mb)->Arg(ten_mb)->Unit(benchmark::kMillisecond);

void BM_SplitEvents(benchmark::State& state) {
    const EventBody& body = body_of(state.range(0));
    std::string_view all(body.bytes);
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
        if (events != body.data.size()) state.SkipWithError("events lost");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SplitEvents)->Arg(one_mb)->Arg(ten_mb)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

corvo::http_test::MockBackend& backend() {
    static corvo::http_test::MockBackend* server = [] {
        auto* s = new corvo::http_test::MockBackend();
        s->script({corvo::http_test::sse({"event: delta\ndata: {\"t\":1}\n\n", "event: done\ndata: {}\n\n"})});
        return s;
    }();
    return *server;
}

// The client of the streamed requests, as callers have it: one per process, over the plain clients.
std::shared_ptr<HTTPClient> stream_client() {
    static auto client = [] {
        LlmApiPaths paths;
        paths.base_url = paths.dcdn_base_url = backend().url();
        auto c = std::make_shared<HTTPClient>(ClientContext{}, paths);
        c->transport = plain_transport(std::make_shared<PlainClientCache>(
            corvo::base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
        return c;
    }();
    return client;
}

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

struct Streamed {
    std::size_t items = 0;
    double seconds = 0;  // from the stream's start to its end, as the task saw it
};

// One streamed request through the client, opened and read by a task on the runtime as callers
// do it: the items read and the time it took, timed inside the task (the hand-over from this thread
// to the runtime and the wake of this thread afterwards are no part of a caller's request, and
// libcurl alone pays neither).
Streamed streamed_request() {
    auto request = [client = stream_client()]() -> asio::awaitable<Streamed> {
        const auto start = std::chrono::steady_clock::now();
        auto stream = spawn_event_stream(client, "POST", "api/agent/v3/create_agent_task",
                                         stream_body(Body{"t", std::nullopt, std::nullopt}));
        auto n = co_await drain(stream);
        co_return Streamed{n, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    return asio::co_spawn(corvo::base::task_runtime().executor(), request(), asio::use_future).get();
}

// What the client sent: its headers, but those curl sets itself (host, length, accept), and its body.
struct SentRequest {
    std::vector<std::string> headers;
    std::string body;
};

SentRequest client_request() {
    streamed_request();
    const auto sent = backend().requests().back();
    SentRequest out{{}, sent.body};
    for (const auto& [name, value] : sent.headers) {
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "host" || lower == "content-length" || lower == "accept" || lower == "accept-encoding") continue;
        out.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    out.headers.push_back("Expect:");
    return out;
}

// The reference: the same request (method, headers, body) on one easy handle, its body split
// into events as the client does.
struct Split {
    SseParser parser;
    SseEvent event;
    std::size_t events = 0;
};

std::size_t split(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* s = static_cast<Split*>(userp);
    s->parser.feed(std::string_view(data, size * n));
    while (s->parser.next(s->event)) ++s->events;
    return size * n;
}

void BM_CurlAlone(benchmark::State& state) {
    std::string url = backend().url() + "/api/agent/v3/create_agent_task";
    const SentRequest sent = client_request();
    const std::string& body = sent.body;
    curl_slist* headers = nullptr;
    for (const auto& line : sent.headers) headers = curl_slist_append(headers, line.c_str());
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        Split sink;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &split);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
        if (sink.events != 2) state.SkipWithError("the stream did not carry its two events");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlAlone)->Unit(benchmark::kMicrosecond);

void BM_StreamedRequest(benchmark::State& state) {
    for (auto _ : state) {
        const Streamed streamed = streamed_request();
        if (streamed.items != 2) state.SkipWithError("the stream did not end with its final event");
        state.SetIterationTime(streamed.seconds);
    }
}
BENCHMARK(BM_StreamedRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);


// Keeps the milliseconds per MB of each sized run, and the microseconds per iteration of the
// others, for the table.
class Collector final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms_per_mb;  // "<name>/<size>"
    std::map<std::string, double> us_each;    // "<name>"

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            constexpr std::string_view manual = "/manual_time";
            if (name.ends_with(manual)) name.resize(name.size() - manual.size());
            const auto slash = name.find('/');
            if (slash == std::string::npos) {
                us_each[name] = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                continue;
            }
            const double mb = std::stod(name.substr(slash + 1)) / static_cast<double>(one_mb);
            ms_per_mb[name] = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations) / mb;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double at(const std::string& name, std::int64_t size) const {
        auto it = ms_per_mb.find(name + "/" + std::to_string(size));
        return it == ms_per_mb.end() ? 0 : it->second;
    }
};

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    using bench_table::beside;
    std::vector<bench_table::Figure> rows;
    for (std::int64_t size : {one_mb, ten_mb})
        rows.push_back(beside(fmt::format("SSE split, 1 kB chunks, {} MB", size / one_mb),
                              reporter.at("BM_SplitEvents", size), reporter.at("BM_PlainJsonParse", size), "ms/MB",
                              "(JSON parse of the data)", bench_table::no_target(), 3));
    rows.push_back(beside("SSE split per MB, 10 MB against 1 MB (linear)", reporter.at("BM_SplitEvents", ten_mb),
                          reporter.at("BM_SplitEvents", one_mb), "ms/MB", "", bench_table::ratio_at_most(1.5), 3));
    auto us_each = [&](const char* name) {
        const auto it = reporter.us_each.find(name);
        return it == reporter.us_each.end() ? 0.0 : it->second;
    };
    rows.push_back(beside("streamed request through the client", us_each("BM_StreamedRequest"), us_each("BM_CurlAlone"),
                          "us", "(libcurl alone)", bench_table::ratio_at_most(2), 1));
    bench_table::print(rows);
    return 0;
}
