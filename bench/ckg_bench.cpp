// The code knowledge graph client: code chunk retrievals through the shared client (its lock, the
// set-up check, the call frame and the variables in their JSON form) on an in-process gRPC
// stand-in, beside the same calls on a bare `CodeKgClient`; and a 2 MB "ckg.RetrieveCodeChunk"
// result read into its reply and variables, beside a plain Boost.JSON parse of the same text.

#include "figure_table.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_code_chunks.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include "ckg_standin.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;

// A reply in protobuf text form with one chunk, one method and one reference that points at the
// chunk. The raw string keeps each \n as two characters, which the text format reads as a line
// break. The reply is small, so the cost of the call itself dominates the comparison.
constexpr const char* chunk_reply = R"pb(
    variables { code_chunk { file_path: "/w/a.rs" start_line: 2 end_line: 30 content: "fn a() {}\nfn b() {}" } }
    variables { method { file_path: "/w/b.rs" start_line: 7 end_line: 9 name: "go" content: "fn go()" } }
    references { file_path: "/w/a.rs" start_line: 2 end_line: 30 }
)pb";

// One runtime thread, the stand-in and the shared client connected to it, for the whole program.
struct World {
    // The order of these three members matters. The thread starts running `io` as soon as it is
    // initialised, so `io` must exist by then, and so must the guard: without it run() would find
    // no work and return at once, and later calls would wait for ever.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::unique_ptr<test::CkgStandIn> standin;
    std::shared_ptr<const ckg::CodeKgClient> bare;

    World() {
        test::CkgFixture fixture;
        fixture.code_chunk_reply = chunk_reply;
        standin = std::make_unique<test::CkgStandIn>(std::move(fixture));
        run(ckg::CKGServiceImpl().update_port(static_cast<std::uint32_t>(standin->port())));
        bare = std::make_shared<const ckg::CodeKgClient>("127.0.0.1:" + std::to_string(standin->port()));
    }
    ~World() {
        // Releasing the guard lets io.run() return when its remaining work is done. The join has
        // to come before the members are destroyed, because the thread still uses `io` and
        // destroying a joinable thread ends the program.
        guard.reset();
        thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> call) {
        // Starts the call on the runtime thread and blocks the caller until it ends; an exception
        // from the coroutine is thrown again here. It must not be called from the runtime thread,
        // which would then wait for itself. Both call benchmarks pay for this change of threads,
        // so it adds the same cost to each side of their ratio.
        return asio::co_spawn(io, std::move(call), asio::use_future).get();
    }
};

World& world() {
    static World w;
    return w;
}

chat::AgentContext user() {
    chat::AgentContext context;
    context.user_info.user_id = "u1";
    context.user_info.token = "tok";
    return context;
}

void BM_BareClientCalls(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        ::protocol::RetrieveCodeChunkRequest request;
        // The same project, message and user as in the shared client's query. The request is built
        // anew in each iteration because the call takes it by move, and the other benchmark
        // likewise builds its query inside the timed loop.
        request.add_project_ids("/w");
        request.set_user_message("the loop");
        request.set_user_id("u1");
        auto reply = w.run(w.bare->retrieve_code_chunk(std::move(request)));
        if (!reply) {
            state.SkipWithError(reply.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}
// A fixed count becomes part of the reported name, as "BM_BareClientCalls/iterations:10000". The
// table in main looks the time up by that name, so a new count has to be changed there too.
BENCHMARK(BM_BareClientCalls)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_SharedClientRetrievals(benchmark::State& state) {
    auto& w = world();
    // The context is built once and passed to every call, so only the query is made anew inside
    // the loop.
    const auto context = user();
    for (auto _ : state) {
        ckg::CodeChunkQuery query;
        query.project_ids = {"/w"};
        query.user_message = "the loop";
        auto found = w.run(ckg::retrieve_code_chunk(context, std::move(query)));
        if (!found) {
            state.SkipWithError(found.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SharedClientRetrievals)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// About 2 MB: methods and chunks with their text, and as many references.
const std::string& big_result() {
    // Built on the first call and kept, so the benchmarks and the table's label all use one text.
    static const std::string text = [] {
        bj::array variables;
        bj::array references;
        const std::string body(700, 'x');
        for (int i = 0; i < 1000; ++i) {
            variables.push_back(bj::object{{"code_chunk", bj::object{{"file_path", fmt::format("/w/src/f{}.rs", i)},
                                                                     {"start_line", i},
                                                                     {"end_line", i + 20},
                                                                     {"content", body},
                                                                     {"provider", "ckg"}}}});
            variables.push_back(bj::object{
                {"method", bj::object{{"file_path", fmt::format("/w/src/m{}.rs", i)},
                                      {"name", fmt::format("run{}", i)},
                                      {"start_line", i},
                                      {"end_line", i + 9},
                                      {"signature", "fn run()"},
                                      {"comment", ""},
                                      {"content", body},
                                      {"callers", bj::array{bj::object{{"file_path", "/w/main.rs"},
                                                                       {"name", "main"},
                                                                       {"start_line", 1},
                                                                       {"end_line", 3},
                                                                       {"signature", "fn main()"},
                                                                       {"comment", ""},
                                                                       {"content", "fn main() {}"}}}},
                                      {"provider", "ckg"}}}});
            references.push_back(bj::object{{"file_path", fmt::format("/w/src/f{}.rs", i)},
                                            {"start_line", i},
                                            {"end_line", i + 20},
                                            {"uri", ""},
                                            {"name", ""}});
        }
        bj::object result{{"entities_by_user_message", bj::array{}},
                          {"variables", std::move(variables)},
                          {"references", std::move(references)},
                          {"current_editor", nullptr},
                          {"empty_recall_reason", ""},
                          {"json_result", ""},
                          {"err_metric", ""},
                          {"code", 0}};
        return bj::serialize(result);
    }();
    return text;
}

using ChunkRecord = ckg::jsonrpc::JsonRetrieveCodeChunkResponse;

void BM_ReadTheResult(benchmark::State& state) {
    // Parsing happens once, outside the loop, so this time covers only the reading of an already
    // parsed value; the plain parse it is compared with is measured separately.
    const bj::value parsed = bj::parse(big_result());
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration reads a fresh copy, made while the timer is stopped. The time of copying
        // is left out, and `parsed` stays the same for the next iteration whatever the reader does
        // with its argument.
        bj::value copy = parsed;
        state.ResumeTiming();
        auto reply = ckg::read_code_chunk_result(copy);
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ReadTheResult)->Unit(benchmark::kMillisecond);

void BM_ReadTheReplyAlone(benchmark::State& state) {
    const bj::value parsed = bj::parse(big_result());
    for (auto _ : state) {
        // Reads the shared value directly, with no copy, as it is const. Set against
        // BM_ReadTheResult, the time shows how much of the work goes into the variables.
        auto reply = ckg::read_reply_record<ChunkRecord>(parsed);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ReadTheReplyAlone)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = bj::parse(big_result());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Logging is switched off before anything runs, so that log lines from the clients don't add
    // to the call times.
    corvo::base::logger().set_level(spdlog::level::off);
    // The two retrieval rows are looked up in microseconds and under names that include the
    // iteration count; the others are in milliseconds under plain names. The label's size is the
    // real length of the text in whole KiB, so it follows changes to big_result().
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector<bench_table::Figure>{
            bench_table::beside("code chunk retrieval through the shared client (10,000 calls)",
                                t.us("BM_SharedClientRetrievals/iterations:10000"), t.us("BM_BareClientCalls/iterations:10000"), "us",
                                "(bare CodeKgClient call)", bench_table::ratio_at_most(1.3)),
            bench_table::beside("a " + std::to_string(big_result().size() / 1024) +
                                    " KiB ckg.RetrieveCodeChunk result read into its reply and variables",
                                t.ms("BM_ReadTheResult"), t.ms("BM_PlainJsonParse"), "ms", "(plain JSON parse)",
                                bench_table::ratio_at_most(2.0)),
            bench_table::beside("the same result read into its reply alone", t.ms("BM_ReadTheReplyAlone"),
                                t.ms("BM_PlainJsonParse"), "ms", "(plain JSON parse)", bench_table::no_target()),
        };
    });
}
