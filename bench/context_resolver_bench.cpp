// Context resolvers: the collection of 14 instantly answering resolvers beside the same 14 calls
// awaited in turn (target: at most 2x); a mentioned binary file of 1 GB beside one of 1 KB (only
// 512 bytes are read, so they cost the same); the current editor on a 5,000-line file asked again
// while it does not change (target: under 5 ms), beside the first resolve, which parses it.
//
//   corvo_context_resolver_bench [Google Benchmark options]

#include "domain/context_resolver/context_collector.hpp"
#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace corvo;
using namespace corvo::context_resolver;
namespace asio = boost::asio;

// Drives one coroutine to its end on the calling thread and hands back its value, so a benchmark
// can time asynchronous code as a plain call.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
        // An exception thrown here leaves through io.run(), so a failed coroutine never reaches
        // the return below with an empty result.
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    // A context that ran out of work is stopped, and run() would then return at once without
    // running the new coroutine. The benchmarks reuse one context for all iterations, so it is
    // restarted before each run; on the first call this changes nothing.
    io.restart();
    io.run();
    return std::move(*out);
}

// Answers with its own key and waits for nothing, so what the benchmarks measure is the cost of
// calling and gathering, not of resolving.
class Instant final : public ContextResolver {
public:
    explicit Instant(std::string key) : key_(std::move(key)) {}
    // The view points into key_, so it is valid only while this resolver lives; the registry's
    // shared pointer keeps it alive.
    std::string_view key() const override { return key_; }
    Resolve resolve(OptionalContext) const override {
        ContextResolverResult r;
        r.id = key_;
        co_return r;
    }

private:
    std::string key_;
};

// One registry is built on first use and shared by both benchmarks. Its keys, k0 to k13, must be
// the ones fourteen() asks for.
std::shared_ptr<const ResolverRegistry> instant_registry() {
    static auto r = [] {
        auto reg = std::make_shared<ResolverRegistry>();
        for (int i = 0; i < 14; ++i) reg->insert(std::make_shared<Instant>("k" + std::to_string(i)));
        return reg;
    }();
    return r;
}

context::ContextCollectorParams fourteen() {
    context::ContextCollectorParams p;
    for (int i = 0; i < 14; ++i) p.required_context_ids.push_back("k" + std::to_string(i));
    return p;
}

void BM_CollectFourteen(benchmark::State& state) {
    asio::io_context io;
    auto registry = instant_registry();
    auto params = fourteen();
    for (auto _ : state) {
        auto out = run_on(io, collect_contexts(params, registry));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CollectFourteen)->Unit(benchmark::kMicrosecond);

// Parameters are taken by value because the coroutine starts only once it is awaited or spawned,
// after the call has returned; its frame then holds its own copies.
asio::awaitable<std::vector<ContextResolverResult>> in_sequence(context::ContextCollectorParams params,
                                                                 std::shared_ptr<const ResolverRegistry> registry) {
    std::vector<ContextResolverResult> out;
    for (const auto& key : params.required_context_ids) {
        // The found resolver is used without a check, so each requested id must be registered.
        // Each await ends before the next resolver is asked, which makes this the baseline for the
        // collector.
        auto r = co_await registry->find(key)->resolve(params.context);
        // A resolver may answer with nothing, and such answers are left out. Instant always gives
        // a result, so all 14 arrive here.
        if (r) out.push_back(std::move(*r));
    }
    co_return out;
}

// Reference: the same 14 calls awaited one after another.
void BM_SequentialFourteen(benchmark::State& state) {
    asio::io_context io;
    auto registry = instant_registry();
    auto params = fourteen();
    for (auto _ : state) {
        auto out = run_on(io, in_sequence(params, registry));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SequentialFourteen)->Unit(benchmark::kMicrosecond);

// Each call succeeds but carries an empty optional: no error, and no document, text or diagnostics
// either. The resolver under test therefore gets nothing from an editor.
class NoIde final : public IdeTooling {
public:
    asio::awaitable<std::expected<std::optional<ide_command::GetDocumentByUriResponse>, std::string>>
    get_document_by_uri(chat::AgentContext, std::string) const override {
        co_return std::optional<ide_command::GetDocumentByUriResponse>{};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_text_by_range(
        chat::AgentContext, DocumentTextRangeParams) const override {
        co_return std::optional<std::string>{};
    }
    asio::awaitable<std::expected<std::optional<std::vector<context::Diagnostic>>, std::string>> get_diagnostics(
        chat::AgentContext, GetDiagnosticsParams) const override {
        co_return std::optional<std::vector<context::Diagnostic>>{};
    }
};

// A sparse file of `size` zero bytes: binary, and nearly free on disk.
std::string sparse_file(std::int64_t size) {
    // The process id and the size are both in the name, so two runs at once, or the two sizes in
    // one run, do not share a file.
    auto path = std::filesystem::temp_directory_path() /
                ("context-resolver-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Extending an empty file with ftruncate leaves a hole that reads as zeros, so no gigabyte is
    // written. If open or ftruncate fails there is nothing to measure, and the program stops.
    if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
    ::close(fd);
    return path.string();
}

void BM_BinaryMention(benchmark::State& state) {
    auto path = sparse_file(state.range(0));
    asio::io_context io;
    CodeUserMessageResolver resolver(std::make_shared<NoIde>());
    context::ContextResolverContext c;
    // The root folder as workspace contains the temporary directory, whatever its path is.
    c.workspace_context.emplace().workspace_folders = {"/"};
    c.mention_context.emplace().hash_files = std::vector<chat::MentionHashFile>{{path, std::nullopt}};
    for (auto _ : state) {
        auto r = run_on(io, resolver.resolve(c));
        benchmark::DoNotOptimize(r);
    }
    // Google Benchmark may call this function several times while it settles the iteration count;
    // each call makes its own file and removes it here.
    std::filesystem::remove(path);
}
// The argument becomes part of the name: 1 << 30 gives BM_BinaryMention/1073741824, the exact text
// main looks up. Changing a size means changing it there too.
BENCHMARK(BM_BinaryMention)->Arg(1024)->Arg(std::int64_t{1} << 30)->Unit(benchmark::kMicrosecond);

// Each of the 1,000 rounds adds five lines, which gives the 5,000 lines, and a last line with a
// single brace follows.
context::ContextResolverContext five_thousand_lines() {
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "function f" + std::to_string(i) + "(a: number) {\n  const b = a * 2;\n  if (b > 3) {\n    return b;\n  }\n";
    text += "}\n";
    context::ContextResolverContext c;
    auto& d = c.document;
    d.document = ide_model::VSTextDocument::from_text_document({"/w/big.ts", "typescript", text, 1, "file", false});
    d.language.language_id = "typescript";
    d.selection.start = d.selection.end = d.selection.active = d.selection.anchor = {2500, 4};
    d.selection.is_empty = true;
    // The end is computed from the text itself, so the whole range still fits when the generated
    // text is changed.
    auto end = d.document.position_at(d.document.char_count());
    d.whole_range = {{0, 0}, {end.line, end.character}, false, false};
    return c;
}

void BM_CurrentEditor5000Lines(benchmark::State& state) {
    auto c = five_thousand_lines();
    asio::io_context io;
    // The resolver lives outside the loop so that it can reuse what it worked out for the
    // unchanged document. The first iteration still includes the parse, and its cost is spread
    // over all iterations.
    CodeCurrentEditorResolver resolver;
    for (auto _ : state) {
        auto r = run_on(io, resolver.resolve(c));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CurrentEditor5000Lines)->Unit(benchmark::kMillisecond);

// Reference: a fresh resolver each time, so the file is parsed each time.
void BM_CurrentEditor5000LinesFirstResolve(benchmark::State& state) {
    auto c = five_thousand_lines();
    asio::io_context io;
    for (auto _ : state) {
        // Building the resolver inside the loop means nothing it holds carries over from one
        // iteration to the next.
        CodeCurrentEditorResolver resolver;
        auto r = run_on(io, resolver.resolve(c));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CurrentEditor5000LinesFirstResolve)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Messages below warning are dropped, so that writing log lines does not add to the timings.
    corvo::base::logger().set_level(spdlog::level::warn);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{
            bench_table::beside("14 instant resolvers collected", t.us("BM_CollectFourteen"),
                                t.us("BM_SequentialFourteen"), "us", "(awaited in turn)", bench_table::ratio_at_most(2), 1),
            bench_table::beside("binary mention, 1 GB against 1 KB", t.us("BM_BinaryMention/1073741824"),
                                t.us("BM_BinaryMention/1024"), "us", "(1 KB)", bench_table::no_target("about 1x"), 1),
            bench_table::beside("current editor, 5,000 lines, asked again", t.ms("BM_CurrentEditor5000Lines"),
                                t.ms("BM_CurrentEditor5000LinesFirstResolve"), "ms", "(first resolve)",
                                bench_table::below(5, "ms"))};
    });
}
