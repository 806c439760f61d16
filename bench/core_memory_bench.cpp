// Core memory: scanning 1 MB of model text for citation tags (target: within 2x of a memchr scan
// for "<" over the same text; also shown for code-dense text), the budgeted render (at most three renders), and the hybrid strategy
// ranking 10,000 memories (target: within 3x of std::stable_sort over precomputed scores).
//
//   corvo_core_memory_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/memory/core_memory/tag_scanner.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvo;
using namespace corvo::memory;

// A model's answer: prose with some code, a "<" every ~100 bytes and a citation every ~8 KB; or
// code only, a "<" every ~25 bytes.
std::string make_text(bool dense) {
    // Joins randomly chosen fragments until the text reaches 1 MiB. The generator has a fixed
    // seed, and its sequence is set by the C++ standard, so each run scans the same text and
    // figures can be compared between runs.
    std::string out;
    std::mt19937 rng(7);
    const char* prose[] = {"The build passes once the flag is set in the project settings. ",
                           "I changed the handler so that it retries the request after a short wait. ",
                           "Run the tests again with the new fixture; the failure should be gone now. ",
                           "if (a < b) return b - a; ", "see <code>x</code> and "};
    const char* code[] = {"if (a < b) return b - a; ", "see <code>x</code> and ",
                          "for (int i = 0; i < n; ++i) sum += v[i]; ", "Vector<Map<int, string>> nested; "};
    int n = 0;
    while (out.size() < (1u << 20)) {
        out += dense ? code[rng() % 4] : prose[rng() % 5];
        // Every hundredth fragment is followed by a tag numbered by the count so far: at n = 100
        // it is <mccoremem id="01HZX3100|m100"/>. The numbers keep the ids distinct.
        if (++n % 100 == 0) out += "<mccoremem id=\"01HZX3" + std::to_string(n) + "|m" + std::to_string(n) + "\"/> ";
    }
    return out;
}

const std::string& dense_text() {
    static const std::string text = make_text(true);
    return text;
}

const std::string& model_text() {
    static const std::string text = make_text(false);
    return text;
}

// Counts the "<" bytes by jumping from one to the next, the least work a tag scan has to do on
// this text.
std::size_t memchr_scan(const std::string& text) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
        ++count;
        // Stepping past the hit keeps the loop from finding the same byte forever. After a hit on
        // the last byte p equals end, and the search over zero bytes returns null: "a<b<" gives
        // hits at 1 and 3, then stops with a count of 2.
        ++p;
    }
    return count;
}

// Makes n memories with ages, use and kinds drawn from a fixed seed. The draws share one
// generator, so adding or moving one changes the values that follow it. The times hang on the
// current clock, but the gaps between them stay the same from run to run.
std::vector<EvictionCandidate> candidates(std::size_t n) {
    std::mt19937_64 rng(11);
    const DateTime now = utc_now();
    std::vector<EvictionCandidate> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& c = out[i];
        c.memento_id = "m" + std::to_string(i);
        c.created_at = now - std::chrono::seconds(rng() % (90 * 86400));
        // Each time is built on the one before, so a memory is never updated before it was
        // created, nor used before its last update.
        c.updated_at = c.created_at + std::chrono::seconds(rng() % 86400);
        // About a third of the memories get no last use, so ranking also meets that case.
        if (rng() % 3) c.last_used_at = c.updated_at + std::chrono::seconds(rng() % 86400);
        c.hit_count = static_cast<std::int32_t>(rng() % 50);
        c.category = static_cast<CoreMemoryCategory>(rng() % 5);
        c.via = static_cast<CoreMemoryVia>(rng() % 2);
    }
    return out;
}

void BM_TagScan(benchmark::State& state) {
    const auto& text = model_text();
    for (auto _ : state) benchmark::DoNotOptimize(scan_core_memory_tags(text));
    // Iterations times text size lets the library report bytes per second, which can be set beside
    // the memchr benchmark over the same text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TagScan);

void BM_TagScanReferenceMemchr(benchmark::State& state) {
    const auto& text = model_text();
    for (auto _ : state) benchmark::DoNotOptimize(memchr_scan(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TagScanReferenceMemchr);

void BM_HybridRank(benchmark::State& state) {
    const auto base = candidates(10000);
    const HybridRetentionConfig config;
    for (auto _ : state) {
        // Each iteration must rank the original order, since input already ranked could cost less
        // to sort. Copying 10,000 candidates is not part of ranking, so the clock is paused for
        // it.
        state.PauseTiming();
        auto copy = base;
        state.ResumeTiming();
        detail::rank(EvictionStrategy::HybridHalfLife, copy, utc_now(), config, true);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_HybridRank)->Unit(benchmark::kMicrosecond);

void BM_HybridReferenceStableSort(benchmark::State& state) {
    const auto base = candidates(10000);
    const HybridRetentionConfig config;
    const DateTime now = utc_now();
    std::vector<std::pair<double, EvictionCandidate>> scored;
    // Scores are computed once, before the loop and against a single time, so the reference
    // measures sorting alone. The ranking it is compared with gets the bare candidates.
    for (const auto& c : base)
        scored.emplace_back(hybrid_retention_score(c.hit_count, c.last_used_at, c.created_at, c.updated_at, c.category,
                                                   c.via, config, now),
                            c);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = scored;
        state.ResumeTiming();
        // Higher scores come first, and equal ones keep their input order: 0.2, 0.9, 0.2 becomes
        // 0.9, then the first 0.2, then the second.
        std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_HybridReferenceStableSort)->Unit(benchmark::kMicrosecond);

// Returns the shortest of several timings in microseconds. Interruptions by the system can only
// lengthen a round, so the minimum is steadier than the mean. With zero rounds the starting value
// of 1e300 comes back.
template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    base::logger().set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The table does not use the results of the benchmarks run above; it measures again with
    // best_of. A filter on the command line therefore does not leave rows out.
    std::vector<bench_table::Figure> rows;
    // Fetching the text here builds it, if no benchmark has yet, before a clock starts.
    const auto& text = model_text();
    const double scan = best_of(20, [&] { benchmark::DoNotOptimize(scan_core_memory_tags(text)); });
    const double chr = best_of(20, [&] { benchmark::DoNotOptimize(memchr_scan(text)); });
    rows.push_back(bench_table::beside("tag scan of 1 MB answer", scan, chr, "us", "(memchr)", bench_table::ratio_at_most(2), 0));
    const auto& dense = dense_text();
    const double dense_scan = best_of(20, [&] { benchmark::DoNotOptimize(scan_core_memory_tags(dense)); });
    const double dense_chr = best_of(20, [&] { benchmark::DoNotOptimize(memchr_scan(dense)); });
    rows.push_back(bench_table::beside("tag scan of 1 MB code", dense_scan, dense_chr, "us", "(memchr)",
                                       bench_table::no_target("(a '<' per 25 bytes)"), 0));

    // Twenty memories of 4,000 characters make 80,000, against a budget of 2,000 tokens below.
    // They would all fit only at 40 or more characters a token.
    std::vector<UserCoreMemoryEntity> users(20);
    for (std::size_t i = 0; i < users.size(); ++i) {
        users[i].memento_id = "m" + std::to_string(i);
        users[i].content = std::string(4000, 'a' + static_cast<char>(i % 26));
    }
    auto tmpl = util::find_builtin_string("prompt_template_vond_coder_misc_context_core_memories_snippet");
    auto budgeted = render_core_memories_within_budget(
        std::string(tmpl.value_or("")), users, {}, 2000,
        [](std::string_view text) -> std::int64_t { return history_v2::estimate_text_tokens(text); });
    // This row reports a count of renders rather than a time, so one call is enough. A failed
    // render shows as "failed" and passes not_measured in place of a number.
    rows.push_back({"budgeted render: renders", budgeted ? std::to_string(budgeted->renders) : "failed", "-", "-",
                    bench_table::at_most(3, "renders"),
                    budgeted ? static_cast<double>(budgeted->renders) : bench_table::not_measured});

    const auto base = candidates(10000);
    const HybridRetentionConfig config;
    // The same moment is used for the precomputed scores and for the ranking, so both work from
    // the same ages.
    const DateTime now = utc_now();
    std::vector<std::pair<double, EvictionCandidate>> scored;
    for (const auto& c : base)
        scored.emplace_back(hybrid_retention_score(c.hit_count, c.last_used_at, c.created_at, c.updated_at, c.category,
                                                   c.via, config, now),
                            c);
    double rank_us = 1e300, sort_us = 1e300;
    // Each round times the ranking once and the sort once, each on a new copy made outside the
    // timed call. Asking best_of for 15 rounds instead would hand it an already ordered vector
    // from the second round on. Taking turns also spreads a slow spell of the machine over both
    // figures.
    for (int i = 0; i < 15; ++i) {
        auto a = base;
        rank_us = std::min(rank_us, best_of(1, [&] { detail::rank(EvictionStrategy::HybridHalfLife, a, now, config, true); }));
        auto b = scored;
        sort_us = std::min(sort_us, best_of(1, [&] {
            std::stable_sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        }));
    }
    rows.push_back(bench_table::beside("hybrid rank of 10,000", rank_us, sort_us, "us", "(stable_sort)",
                                       bench_table::ratio_at_most(3), 0));
    bench_table::print(rows);
    return 0;
}
