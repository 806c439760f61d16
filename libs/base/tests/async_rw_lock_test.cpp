/*
 * Checks who may hold the lock at once, in what order waiters get it, and that a wait given up
 * leaves no trace. Where coroutines share one io_context, spawn runs each until it suspends, which
 * fixes the order in which they reach the lock; dropping the held guard and running the context
 * then lets the rest finish. The last test uses a pool of four threads instead.
 */
#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;

namespace {

// Spawns `f` and runs the context until nothing is ready any more.
template <class F>
void spawn(asio::io_context& io, F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
    io.poll();
    // poll stops the context once it has no work left, and without restart a later run would
    // return at once.
    io.restart();
}

}  // namespace

TEST(AsyncRwLock, ReadersShareAndTheTriesNeverWait) {
    AsyncRwLock<int> lock(7);
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 7);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    EXPECT_FALSE(lock.try_write());
    r2.reset();

    auto w = lock.try_write();
    ASSERT_TRUE(w);
    **w = 8;
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    w.reset();
    // The guard is a temporary and releases the lock at the end of this statement.
    EXPECT_EQ(**lock.try_read(), 8);
}

TEST(AsyncRwLock, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncRwLock<std::vector<std::string>> lock;
    std::vector<std::string> order;

    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);
    spawn(io, [&]() -> asio::awaitable<void> {
        auto w = co_await lock.write();
        order.push_back("writer");
        w->push_back("written");
    });
    // A queued writer keeps later readers out, also those that only try.
    EXPECT_FALSE(lock.try_read());
    spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await lock.read();
        order.push_back("reader saw " + std::to_string(r->size()));
    });
    EXPECT_TRUE(order.empty());

    first_reader.reset();
    io.run();
    // The 1 is the size after the writer's push_back, so the reader also saw the finished write.
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 1"}));
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ReadersQueuedBehindAWriterAllEnterTogether) {
    asio::io_context io;
    AsyncRwLock<int> lock;
    auto w = lock.try_write();
    int inside = 0;
    int most_inside = 0;
    for (int i = 0; i < 3; ++i)
        spawn(io, [&]() -> asio::awaitable<void> {
            auto r = co_await lock.read();
            most_inside = std::max(most_inside, ++inside);
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            // Holds the read lock across a suspension; without it each reader would leave before
            // the next one entered, and most_inside would stay at 1.
            co_await t.async_wait(asio::use_awaitable);
            --inside;
        });
    EXPECT_EQ(inside, 0);
    w.reset();
    io.run();
    EXPECT_EQ(most_inside, 3);
}

TEST(AsyncRwLock, AnAbandonedWaitLeavesNothingBehind) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    AsyncRwLock<int> lock;
    auto reader = lock.try_read();
    bool timed_out = false;
    spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        auto write = lock.write();
        auto wait = t.async_wait(asio::use_awaitable);
        // The reader above is held throughout, so the write cannot be granted and the timer has to
        // win, giving index 1. The operator cancels the losing wait and lets it finish before r is
        // set.
        auto r = co_await (std::move(write) || std::move(wait));
        timed_out = r.index() == 1;
    });
    io.run();
    io.restart();
    EXPECT_TRUE(timed_out);
    // The writer is gone from the queue: readers enter again, and the writer's share was never taken.
    EXPECT_TRUE(lock.try_read());
    reader.reset();
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncRwLock<std::pair<int, int>> lock;  // both halves always equal outside a write
    std::atomic<int> torn{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 40; ++i) {
        done.push_back(asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                for (int k = 0; k < 50; ++k) {
                    if (i % 4 == 0) {
                        auto w = co_await lock.write();
                        ++w->first;
                        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(10));
                        // The writer suspends with the halves unequal, so a reader let in now
                        // would count a torn pair.
                        co_await t.async_wait(asio::use_awaitable);
                        ++w->second;
                    } else {
                        auto r = co_await lock.read();
                        if (r->first != r->second) ++torn;
                    }
                }
            },
            asio::use_future));
    }
    // Waits for the coroutines, as they refer to locals of this test, and rethrows what one of
    // them threw.
    for (auto& f : done) f.get();
    EXPECT_EQ(torn.load(), 0);
    auto r = lock.try_read();
    ASSERT_TRUE(r);
    // i % 4 == 0 holds for ten of the 40 coroutines, each writing 50 times: 500, and a lost
    // increment would leave less.
    EXPECT_EQ((*r)->first, 10 * 50);
    EXPECT_EQ((*r)->second, 10 * 50);
}
