// A fresh A/B read: the core memory record from a filled cache, beside copying the record out of a
// mutex-guarded cell with the same user check (target: within 3x).
//
//   corvo_abtest_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/abtest/abtest_cache.hpp"
#include "infrastructure/adapter/ide_command/abtest_core_memory.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

namespace {

using namespace corvo;
namespace asio = boost::asio;
using ide_command::ABTestCoreMemory;

// One get fills the cache before the first timed pass, and the fetch only returns a default
// record, so no I/O enters the figure. The timed loop sits inside one coroutine, so a pass costs
// an awaited read and not a co_spawn plus a future.
void BM_AbTestFreshRead(benchmark::State& state) {
    // Declared before the cache that is given it, so it is destroyed after the cache.
    base::TaskSet refreshes("[bench]");
    abtest::AbTestCache<ABTestCoreMemory> cache(
        {"ABTestCoreMemory", "get_abtest_core_memory_with_fetch"},
        [](chat::AgentContext, std::uint64_t) -> asio::awaitable<abtest::AbTestCache<ABTestCoreMemory>::Result> {
            co_return ABTestCoreMemory{};
        },
        &std::chrono::steady_clock::now, refreshes);
    chat::AgentContext context;
    context.user_info.user_id = "u-1";
    auto loop = [&]() -> asio::awaitable<void> {
        (void)co_await cache.get(context, 1000, true);
        for (auto _ : state) {
            auto r = co_await cache.get(context, 1000, true);
            benchmark::DoNotOptimize(r);
        }
    };
    // get() blocks until the loop has ended, which keeps the closure and the locals it captures by
    // reference alive for as long as the coroutine uses them. It also rethrows what the coroutine
    // threw.
    asio::co_spawn(base::own_strand(base::task_runtime().executor()), loop(), asio::use_future).get();
}
BENCHMARK(BM_AbTestFreshRead);

void BM_AbTestReferenceMutexCopy(benchmark::State& state) {
    struct Cell {
        std::mutex m;
        std::optional<std::string> user;
        ABTestCoreMemory value;
        std::chrono::steady_clock::time_point fetched_at = std::chrono::steady_clock::now();
    } cell;
    cell.user = "u-1";
    chat::AgentContext context;
    context.user_info.user_id = "u-1";
    for (auto _ : state) {
        std::optional<ABTestCoreMemory> copy;
        {
            // The lock covers the user check, the age check and the copy; it is released before
            // the copy is handed on and destroyed.
            std::lock_guard lock(cell.m);
            if (cell.user == context.user_info.user_id &&
                std::chrono::steady_clock::now() - cell.fetched_at < abtest::abtest_cache_ttl)
                copy = cell.value;
        }
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_AbTestReferenceMutexCopy);

}  // namespace

int main(int argc, char** argv) {
    base::logger().set_level(spdlog::level::warn);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // The collector's microseconds times 1,000 are the nanoseconds shown: 0.05 us is printed
        // as 50 ns.
        return std::vector{bench_table::beside("fresh core memory read", t.us("BM_AbTestFreshRead") * 1e3,
                                               t.us("BM_AbTestReferenceMutexCopy") * 1e3, "ns", "(mutex-guarded copy)",
                                               bench_table::ratio_at_most(3))};
    });
}
