// The records of two large back-end calls: a 5 MB auto-mode pick decoded from its reply text beside
// a plain Boost.JSON parse of it, and a tool-result commit with 1 MB of results written beside a
// plain Boost.JSON serialisation of the same document (target: each within 2x). The pick is also
// decoded in the shape of many small members, whose figure shows the decoder's cost per member.
//
//   corvo_endpoint_records_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/records/model/model_catalogue_records.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

namespace {

namespace bj = boost::json;
using namespace corvo;

// About 5 MB of configurations with their model details, as the gateway sends them: `configs`
// configurations of four models, each with sealed parameters of `sealed` bytes.
std::string pick_text(std::size_t configs, std::size_t sealed) {
    // configs × 4 × sealed is the size of the sealed texts alone: 125 configurations of 10,000
    // bytes give 5,000,000 bytes in 500 models, while 2,600 of 160 bytes give only 1,664,000 in
    // 10,400 models, so there the small members make up the rest.
    bj::array list;
    for (int c = 0; list.size() < configs; ++c) {
        bj::array details;
        // The extra_config members of a model and of a configuration are JSON texts held in
        // strings, so their quotes are escaped in the serialised reply and both the decoder and
        // the plain parse have to unescape them.
        for (int m = 0; m < 4; ++m)
            details.push_back(bj::object{{"model_name", "model-" + std::to_string(c) + "-" + std::to_string(m)},
                                         {"provider", "provider"},
                                         {"prompt_max_tokens", 120000},
                                         {"max_tokens", 16000},
                                         {"model_hyper_params", bj::object{{"Temperature", 0.2}, {"TopP", 0.9}}},
                                         {"encrypted_model_params", std::string(sealed, 'e')},
                                         {"model_extra_config", R"({"native_function_call":true,"enable_todo_list":true})"},
                                         {"prompt_config_list", bj::array{bj::object{{"prompt_key", "t"},
                                                                                     {"prompt_version", "1"}}}}});
        // Only the first configuration, c == 0, is marked as the default. The details are moved
        // in, so the list takes over the large sealed strings instead of copying them.
        list.push_back(bj::object{{"config_name", "config-" + std::to_string(c)},
                                  {"usage", "chat_completion"},
                                  {"is_default", c == 0},
                                  {"display_config", bj::object{{"display_name", "Config " + std::to_string(c)},
                                                                {"multimodal", true},
                                                                {"tags", bj::array{"new", "fast"}}}},
                                  {"extra_config", R"({"use_v3_agent":true,"native_function_call":true})"},
                                  {"model_detail_list", std::move(details)},
                                  {"config_source", 1}});
    }
    return bj::serialize(bj::object{{"config_info_list", std::move(list)}, {"status", 1}, {"entitlement_id", "e"}});
}

// The usual shape: the sealed texts make most of the bytes.
const std::string& pick() {
    // Built on the first call and kept, so the decoder, the plain parse and the size shown in the
    // table all work on the same bytes.
    static const std::string t = pick_text(125, 10000);
    return t;
}
// The same size in many small members: the decoder's cost per member.
const std::string& small_members_pick() {
    // Kept like pick(): both small-member benchmarks read this one text, which is what makes their
    // ratio a fair comparison.
    static const std::string t = pick_text(2600, 160);
    return t;
}

// One request shared by both commit benchmarks: 256 results of 4,096 bytes are 1,048,576 bytes,
// the 1 MiB named in the table.
const adapter::CommitToolcallResultRequest& commit() {
    static const adapter::CommitToolcallResultRequest request = [] {
        adapter::CommitToolcallResultRequest r;
        r.conversation_id = "c";
        r.task_id = "t";
        r.user_id = "u";
        for (int i = 0; i < 256; ++i) {
            plan::ToolCallResultToCommit result;
            result.agent_run_id = "run";
            result.toolcall_id = "call-" + std::to_string(i);
            result.toolcall_name = "Read";
            result.toolcall_resp = std::string(4096, 'x');
            // The quote and the line feed must be escaped in JSON, so the writer can't copy a
            // result through as one plain run; each of the two takes two characters in the output.
            // Both positions have to stay below the 4,096 bytes of the string.
            result.toolcall_resp[100] = '"';
            result.toolcall_resp[200] = '\n';
            result.toolcall_status = "success";
            r.toolcall_results.push_back(std::move(result));
        }
        return r;
    }();
    return request;
}

// Times the whole way from text to typed records, where BM_PlainParsePick stops at a generic JSON
// value; the ratio of the two is therefore the price of the typed decoding.
void BM_DecodePick(benchmark::State& state) {
    for (auto _ : state) {
        auto decoded = json::from_text<model::AutoModelSelectionResponseData>(pick());
        if (!decoded) {
            // SkipWithError does not leave a range-for loop by itself, hence the return. A failed
            // run gets no entry in TimeCollector's seconds, so its row reads "not measured"
            // instead of showing the time of a failed decode.
            state.SkipWithError(decoded.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(decoded);
    }
}
// main looks the time up by this exact name. A renamed function, or an option that adds to the
// run's name, makes t.ms return 0 and the row read "not measured".
BENCHMARK(BM_DecodePick)->Unit(benchmark::kMillisecond);

void BM_PlainParsePick(benchmark::State& state) {
    for (auto _ : state) {
        auto v = bj::parse(pick());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainParsePick)->Unit(benchmark::kMillisecond);

void BM_DecodeSmallMembersPick(benchmark::State& state) {
    for (auto _ : state) {
        auto decoded = json::from_text<model::AutoModelSelectionResponseData>(small_members_pick());
        if (!decoded) {
            state.SkipWithError(decoded.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeSmallMembersPick)->Unit(benchmark::kMillisecond);

void BM_PlainParseSmallMembersPick(benchmark::State& state) {
    for (auto _ : state) {
        auto v = bj::parse(small_members_pick());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainParseSmallMembersPick)->Unit(benchmark::kMillisecond);

void BM_WriteCommit(benchmark::State& state) {
    for (auto _ : state) {
        // Goes from the typed request straight to text in the timed part, while the reference
        // starts from a document that is already encoded.
        auto text = json::to_json_text(commit());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteCommit)->Unit(benchmark::kMillisecond);

void BM_PlainSerializeCommit(benchmark::State& state) {
    // Encoded before the loop, so the reference pays for the serialisation alone. It is static
    // because the library may call this function several times while it looks for an iteration
    // count.
    static const bj::value document = json::encode(commit());
    for (auto _ : state) {
        auto text = bj::serialize(document);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PlainSerializeCommit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Switched off before the benchmarks run, so that log output does not enter the times.
    corvo::base::logger().set_level(spdlog::level::off);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // A ratio of at most 2 is asked of the first and last rows: 30 ms beside 20 ms shows 1.50x
        // and holds, 45 ms beside 20 ms shows 2.25x and misses. Asking pick() for its size builds
        // the text here if a filter left its benchmarks out.
        return std::vector<bench_table::Figure>{
            bench_table::beside("auto-mode pick decoded (" + std::to_string(pick().size() / 1024) + " KiB)",
                                t.ms("BM_DecodePick"), t.ms("BM_PlainParsePick"), "ms", "(plain JSON parse)",
                                bench_table::ratio_at_most(2)),
            bench_table::beside("the same size in 2,600 configurations of small members (" +
                                    std::to_string(small_members_pick().size() / 1024) + " KiB)",
                                t.ms("BM_DecodeSmallMembersPick"), t.ms("BM_PlainParseSmallMembersPick"), "ms",
                                "(plain JSON parse)", bench_table::no_target("per-member cost, no target")),
            bench_table::beside("tool-result commit written (1 MiB of results)", t.ms("BM_WriteCommit"),
                                t.ms("BM_PlainSerializeCommit"), "ms", "(plain JSON serialise)",
                                bench_table::ratio_at_most(2))};
    });
}
