/*
 * Runs coroutine jobs through execute_concurrently and execute_concurrently_with_limit and checks
 * the order of results, the number of jobs in progress, and what a failure, an exception or a
 * cancellation does to the other jobs. A test builds its jobs, spawns the call on its own
 * io_context, drives that context and reads the Log between or after the runs. The jobs reach the
 * Log through a raw pointer, so it has to outlive the run. A result still empty at the end means
 * that the call threw or did not finish in time.
 */
#include "infrastructure/concurrent/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvo::concurrent::execute_concurrently;
using corvo::concurrent::execute_concurrently_with_limit;

namespace {

using Result = std::expected<int, std::string>;

// What the jobs of one call did.
struct Log {
    // Goes up when a job starts and down on both its normal and its cancelled exit, so 0 after a
    // run means that no job is left suspended. The counters have no lock, so two jobs of one call
    // must not run at the same moment.
    int in_progress = 0;
    int most_in_progress = 0;
    std::vector<int> started;
    std::vector<int> finished;
    int cancelled = 0;
    // Indexed by job id; a null entry or an id past the end makes the job use its delay. The
    // timers belong to the io_context, so the Log is declared after the context and destroyed
    // first.
    std::vector<std::unique_ptr<asio::steady_timer>> gates;  // a job waits on its gate when it has one
};

// Job `id`: waits `delay` (or on its gate), then yields `id * 10`, or fails with "job <id>".
struct TestJob {
    Log* log;
    int id;
    std::chrono::milliseconds delay{0};
    bool fails = false;
    bool throws = false;

    // The coroutine is static and takes its arguments by value, so its frame holds copies and
    // stays usable if this TestJob is moved or destroyed while the job is suspended.
    asio::awaitable<Result> operator()() const { return run(log, id, delay, fails, throws); }

    static asio::awaitable<Result> run(Log* log, int id, std::chrono::milliseconds delay, bool fails, bool throws) {
        log->started.push_back(id);
        log->most_in_progress = std::max(log->most_in_progress, ++log->in_progress);
        try {
            if (static_cast<std::size_t>(id) < log->gates.size() && log->gates[id]) {
                // Cancelling the timer is how a test opens a gate, so that error goes into `ec`
                // instead of being thrown into the catch below.
                boost::system::error_code ec;
                auto wait = log->gates[id]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_await std::move(wait);
                // a cancelled gate lets the job go on; a cancelled job ends
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            } else if (delay > 0ms) {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
        } catch (const boost::system::system_error&) {
            // The rethrow skips the decrement after the try block, so it has to be done here as
            // well.
            ++log->cancelled;
            --log->in_progress;
            throw;
        }
        --log->in_progress;
        log->finished.push_back(id);
        if (throws) throw std::runtime_error("job " + std::to_string(id) + " broke");
        if (fails) co_return std::unexpected("job " + std::to_string(id));
        co_return id * 10;
    }
};

using Joined = std::expected<std::vector<int>, std::string>;

// Keeps the jobs in its own coroutine frame. `*out` is written only when the awaited call returns,
// so an exception, such as the one from a cancelled call, leaves it empty.
asio::awaitable<void> call(std::vector<TestJob> jobs, std::size_t limit, std::optional<Joined>* out) {
    auto joined = co_await execute_concurrently_with_limit(std::move(jobs), limit);
    *out = std::move(joined);
}

std::vector<TestJob> jobs_of(Log& log, int n) {
    std::vector<TestJob> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back(TestJob{&log, i});
    return jobs;
}

}  // namespace

TEST(ConcurrentExecutor, ValuesInInputOrderWhateverTheFinishingOrder) {
    asio::io_context ctx;
    Log log;
    auto jobs = jobs_of(log, 5);
    // The delays are 25, 20, 15, 10 and 5 ms for ids 0 to 4, and the limit of 10 lets all five
    // wait together, so they finish in reverse.
    for (int i = 0; i < 5; ++i) jobs[i].delay = std::chrono::milliseconds(5 * (5 - i));
    std::optional<Joined> out;
    asio::co_spawn(ctx, call(std::move(jobs), 10, &out), asio::detached);
    ctx.run_for(10s);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_EQ(log.finished, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(ConcurrentExecutor, EmptyListAndLimits) {
    // Limit 0 acts as 1, and the peak is the smaller of the job count and the effective limit: 3
    // jobs with limit 0 give 1, 4 jobs with limit 10 give 4.
    struct Case {
        int jobs;
        std::size_t limit;
        int most_in_progress;
    } cases[] = {{0, 10, 0}, {3, 0, 1}, {3, 1, 1}, {25, 10, 10}, {4, 10, 4}};
    for (const auto& c : cases) {
        asio::io_context ctx;
        Log log;
        auto jobs = jobs_of(log, c.jobs);
        for (auto& j : jobs) j.delay = 1ms;
        std::optional<Joined> out;
        asio::co_spawn(ctx, call(std::move(jobs), c.limit, &out), asio::detached);
        ctx.run_for(10s);
        ASSERT_TRUE(out && *out) << c.jobs << "/" << c.limit;
        EXPECT_EQ((*out)->size(), static_cast<std::size_t>(c.jobs));
        EXPECT_EQ(log.most_in_progress, c.most_in_progress) << c.jobs << "/" << c.limit;
        std::vector<int> in_order;
        for (int i = 0; i < c.jobs; ++i) in_order.push_back(i);
        EXPECT_EQ(log.started, in_order) << "jobs start in input order";
    }
}

TEST(ConcurrentExecutor, TheEleventhJobWaitsForAPermit) {
    asio::io_context ctx;
    Log log;
    for (int i = 0; i < 11; ++i) log.gates.push_back(std::make_unique<asio::steady_timer>(ctx, 1h));
    std::optional<Joined> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out = co_await execute_concurrently(jobs_of(log, 11)); }, asio::detached);
    // poll runs what is ready without waiting for the one-hour gates. No limit was passed, so the
    // count below pins the default at 10.
    ctx.poll();
    EXPECT_EQ(log.started.size(), 10u);
    log.gates[7]->cancel();
    ctx.poll();
    EXPECT_EQ(log.started.size(), 11u);
    EXPECT_EQ(log.started.back(), 10);
    // cancel ends only waits already pending, so job 10 must have reached its gate in the poll
    // before this; otherwise it would wait the full hour.
    for (auto& g : log.gates) g->cancel();
    ctx.run_for(10s);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->at(10), 100);
}

// The first failure that happens is the answer, for few jobs and many alike; the running jobs are
// cancelled and the waiting ones never start.
TEST(ConcurrentExecutor, FirstFailureWinsAndStopsTheRest) {
    struct Case {
        int jobs;
        std::size_t limit;
        int fails_first;
        // -1 means no second failure. Where this id is lower than fails_first, as with 5 against
        // 15, choosing the failure by input order would give the wrong error.
        int fails_later;
    } cases[] = {{20, 10, 3, -1}, {20, 20, 15, 5}, {40, 40, 35, 5}, {40, 10, 2, 9}};
    for (const auto& c : cases) {
        asio::io_context ctx;
        Log log;
        auto jobs = jobs_of(log, c.jobs);
        for (auto& j : jobs) j.delay = 1h;
        jobs[c.fails_first].delay = 0ms;
        jobs[c.fails_first].fails = true;
        if (c.fails_later >= 0) {
            // Long enough that the first failure's cancellation always comes first, even on a slow
            // (sanitized) build; the job is cancelled before, so the test does not wait for it.
            jobs[c.fails_later].delay = 2s;
            jobs[c.fails_later].fails = true;
        }
        std::optional<Joined> out;
        asio::co_spawn(ctx, call(std::move(jobs), c.limit, &out), asio::detached);
        ctx.run_for(10s);
        ASSERT_TRUE(out) << "the call did not end";
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error(), "job " + std::to_string(c.fails_first)) << c.jobs;
        EXPECT_EQ(log.started.size(), std::min<std::size_t>(c.jobs, c.limit)) << "no job starts after the failure";
        EXPECT_EQ(log.in_progress, 0) << "every started job has ended";
        // Only the first failing job ends by itself: with 20 jobs and limit 10, 10 start and 9 are
        // cancelled.
        EXPECT_EQ(log.cancelled, static_cast<int>(log.started.size()) - 1);
    }
}

TEST(ConcurrentExecutor, AThrowingJobReachesTheCaller) {
    asio::io_context ctx;
    Log log;
    auto jobs = jobs_of(log, 4);
    for (auto& j : jobs) j.delay = 1h;
    jobs[2].delay = 0ms;
    jobs[2].throws = true;
    std::string caught;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // boost::system::system_error is a runtime_error too, so a cancellation would also be
            // caught here; the check on the text tells the job's own exception apart.
            try {
                (void)co_await execute_concurrently(std::move(jobs));
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        },
        asio::detached);
    ctx.run_for(10s);
    EXPECT_EQ(caught, "job 2 broke");
    EXPECT_EQ(log.in_progress, 0);
    EXPECT_EQ(log.cancelled, 3);
}

// Cancelling the call cancels its jobs.
TEST(ConcurrentExecutor, CancellingTheCallCancelsTheJobs) {
    asio::io_context ctx;
    Log log;
    auto jobs = jobs_of(log, 3);
    for (auto& j : jobs) j.delay = 1h;
    asio::cancellation_signal stop;
    std::optional<Joined> out;
    asio::co_spawn(ctx, call(std::move(jobs), 10, &out), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Brings all three jobs to their timers, so the cancellation meets jobs that are waiting.
    ctx.poll();
    EXPECT_EQ(log.started.size(), 3u);
    stop.emit(asio::cancellation_type::terminal);
    ctx.run_for(10s);
    EXPECT_FALSE(out);
    EXPECT_EQ(log.cancelled, 3);
}

// On a runtime of several threads the jobs still run one at a time (on one strand).
TEST(ConcurrentExecutor, SeveralRuntimeThreads) {
    asio::io_context ctx;
    Log log;
    auto jobs = jobs_of(log, 100);
    for (auto& j : jobs) j.delay = 1ms;
    std::optional<Joined> out;
    asio::co_spawn(ctx, call(std::move(jobs), 10, &out), asio::detached);
    std::vector<std::thread> threads;
    // Four threads run one context while the Log has no lock, so jobs that overlapped would race
    // on it. The threads are joined before anything is read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run_for(20s); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(out && *out);
    for (int i = 0; i < 100; ++i) EXPECT_EQ((**out)[i], i * 10);
    EXPECT_EQ(log.most_in_progress, 10);
}
