// One chat through corvo-host: `corvo-host chat` with the library, whose model is the scripted back
// end playing an OpenAI-compatible endpoint, runs a turn with two calls (a read of a file, then the
// finish). The reference, measured in the same run, is a bare libcurl client that asks the same
// back end for the same two scripted streams and reads them to their end. The streams are paced as
// a model writes (an event every few milliseconds), so both sides wait on the same streams and the
// figure shows what the host and the loop add around them: start, catalogue sync, session, prompt,
// history and tool runs.

#include "figure_table.hpp"
#include "host_chat.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvo::http_test::Chunk;
using corvo::http_test::Step;

constexpr int events_per_stream = 20;
constexpr auto event_pause = 5ms;

// One paced streamed answer: text in pieces, then one tool call, the finish reason, usage, [DONE].
Step paced_completion(const std::string& id, const std::string& name, const json::object& arguments) {
    Step step;
    step.headers = {{"Content-Type", "text/event-stream"}};
    for (int i = 0; i < events_per_stream; ++i)
        step.chunks.push_back(Chunk{event_pause, host_chat::chunk({{"index", 0}, {"delta", {{"content", "word "}}}})});
    json::array deltas{json::object{{"index", 0},
                                    {"id", id},
                                    {"type", "function"},
                                    {"function", {{"name", name}, {"arguments", json::serialize(arguments)}}}}};
    step.chunks.push_back(Chunk{event_pause, host_chat::chunk({{"index", 0}, {"delta", {{"tool_calls", deltas}}}})});
    step.chunks.push_back(Chunk{event_pause,
                                host_chat::chunk({{"index", 0}, {"delta", json::object{}}, {"finish_reason", "tool_calls"}},
                                                 R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})")});
    step.chunks.push_back(Chunk{0ms, host_chat::event("[DONE]")});
    return step;
}

struct Fixture : host_chat::Setup {
    Fixture() : Setup("corvo-chat-bench") {}

    std::vector<Step> streams() const {
        const std::string notes = fs::canonical(root / "ws").string() + "/notes.txt";
        return {paced_completion("call_view_0001", "view_files",
                                 json::object{{"files", json::array{json::object{{"file_path", notes}, {"read_entire_file", true}}}}}),
                paced_completion("call_finish_0002", "finish", json::object{{"summary", "read them"}})};
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One `corvo-host chat` run against the fixture's endpoint; false with the host's error output.
bool chat_once(Fixture& f, const fs::path& data, std::string& error) {
    return f.chat(data, "read my notes", false, 60s, error).has_value();
}

// The first chat of a data folder: the encrypted store is created and migrated on the way.
void BM_FirstChatThroughHost(benchmark::State& state) {
    auto& f = fixture();
    int run = 0;
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        f.endpoint.script(f.streams());
        const fs::path data = f.root / ("data-" + std::to_string(run++));
        state.ResumeTiming();
        if (!chat_once(f, data, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(data, ignored);
        state.ResumeTiming();
    }
}

// A later chat of the same data folder: the store exists.
void BM_LaterChatThroughHost(benchmark::State& state) {
    auto& f = fixture();
    const fs::path data = f.root / "data-kept";
    std::string error;
    f.endpoint.script(f.streams());
    if (!chat_once(f, data, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.endpoint.script(f.streams());
        state.ResumeTiming();
        if (!chat_once(f, data, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareClientReadsTheStreams(benchmark::State& state) {
    auto& f = fixture();
    const std::string url = f.endpoint.url() + "/v1/chat/completions";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + host_chat::api_key).c_str());
    for (auto _ : state) {
        state.PauseTiming();
        f.endpoint.script(f.streams());
        state.ResumeTiming();
        for (int request = 0; request < 2; ++request) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"model":"m-1","stream":true,"messages":[]})");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
            const CURLcode done = curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            if (done != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    curl_slist_free_all(headers);
}

BENCHMARK(BM_FirstChatThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LaterChatThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareClientReadsTheStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double r = reporter.per_iteration["BM_BareClientReadsTheStreams/iterations:5/real_time"];
    auto figure = [&](const char* name, const char* measured) {
        return bench_table::beside(name, reporter.per_iteration[measured], r, "ms", "", bench_table::ratio_at_most(1.5), 1);
    };
    bench_table::print({figure("first chat, turn with two calls", "BM_FirstChatThroughHost/iterations:5/real_time"),
                        figure("later chat, turn with two calls", "BM_LaterChatThroughHost/iterations:5/real_time")});
    benchmark::Shutdown();
    curl_global_cleanup();
}
