/*
 * Checks that a pool of coroutine jobs runs at most five at once, starts waiting jobs as others
 * finish, and returns results in submission order. Each job records its start in a shared tracker
 * and then waits on a gate of its own, so the test thread sets the order of completion while the
 * jobs run on the shared task runtime. The test waits for the recorded starts to reach a known
 * count before it opens the next gate. A second case covers joining a pool that holds no jobs.
 */
#include "infrastructure/util/async_move_pool.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

namespace corvo::util {
namespace {

namespace asio = boost::asio;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the test thread and the jobs on the runtime's workers; the lock guards the counters
// and the list while jobs are running.
struct Tracker {
    std::mutex m;
    std::vector<int> started;
    int running = 0;
    int max_running = 0;
};

// Waits for its gate, so the test decides when each job finishes.
asio::awaitable<int> gated_job(int n, std::shared_ptr<Tracker> tracker, std::shared_ptr<Gate> gate) {
    {
        std::lock_guard lock(tracker->m);
        tracker->started.push_back(n);
        // The increment and the peak update happen under one lock, so the peak cannot miss a
        // moment when several jobs overlap.
        tracker->max_running = std::max(tracker->max_running, ++tracker->running);
    }
    // With as_tuple a channel error comes back as a value instead of an exception, so the only
    // exception a job throws is the deliberate one below.
    co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(tracker->m);
        --tracker->running;
    }
    // Thrown after the running count was lowered, so the failing job does not distort the counts.
    if (n == 2) throw std::runtime_error("job two broke");
    co_return n * 10;
}

std::size_t started_count(Tracker& t) {
    std::lock_guard lock(t.m);
    return t.started.size();
}

// Polls once a millisecond for up to 5000 rounds, at least five seconds before it gives up. The
// fatal assertion leaves only this helper, not the test that called it.
void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
}

TEST(AsyncMovePool, FiveAtATimeResultsInSubmissionOrder) {
    auto executor = base::task_runtime().executor();
    auto pool = AsyncMovePool<int>::create(executor);
    auto tracker = std::make_shared<Tracker>();
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 7; ++i) {
        // Room for one message lets a signal sent before the job reaches its receive wait in the
        // channel instead of being lost.
        gates.push_back(std::make_shared<Gate>(executor, 1));
        pool->submit(gated_job(i, tracker, gates.back()));
    }
    wait_until([&] { return started_count(*tracker) == 5; });
    EXPECT_EQ(pool->running(), 5u);
    auto joined = asio::co_spawn(executor, pool->join_all(), asio::use_future);

    gates[0]->try_send(boost::system::error_code{});
    wait_until([&] { return started_count(*tracker) == 6; });
    gates[2]->try_send(boost::system::error_code{});  // a failing job still lets the next one start
    wait_until([&] { return started_count(*tracker) == 7; });
    // Gates open in the reverse of submission order, so results listed by completion would fail
    // the checks below.
    for (int i : {6, 5, 4, 3, 1}) gates[static_cast<std::size_t>(i)]->try_send(boost::system::error_code{});

    auto results = joined.get();
    ASSERT_EQ(results.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        if (i == 2) {
            ASSERT_FALSE(results[2]);
            EXPECT_EQ(results[2].error().message, "task failed: job two broke");
        } else {
            EXPECT_EQ(results[static_cast<std::size_t>(i)], i * 10);
        }
    }
    EXPECT_EQ(tracker->max_running, 5);
    // The first five start together (on any worker, in any order); the rest follow in submission order.
    std::vector<int> first(tracker->started.begin(), tracker->started.begin() + 5);
    // Only the first five starts are sorted, since they race with one another. Jobs 5 and 6 each
    // waited for a single freed slot, so their places are fixed.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tracker->started[5], 5);
    EXPECT_EQ(tracker->started[6], 6);
}

TEST(AsyncMovePool, EmptyPoolJoinsAtOnceAndLaterJobsNeverRun) {
    auto executor = base::task_runtime().executor();
    auto pool = AsyncMovePool<int>::create(executor);
    EXPECT_TRUE(asio::co_spawn(executor, pool->join_all(), asio::use_future).get().empty());
    auto tracker = std::make_shared<Tracker>();
    // The join has already finished, so this job is dropped: its body never runs and the tracker
    // stays empty.
    pool->submit(gated_job(1, tracker, std::make_shared<Gate>(executor, 1)));
    EXPECT_EQ(pool->running(), 0u);
    EXPECT_EQ(started_count(*tracker), 0u);
}

}  // namespace
}  // namespace corvo::util
