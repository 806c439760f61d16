#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

using namespace corvo::base;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits an hour unless cancelled; `aborted` tells how it ended.
asio::awaitable<void> wait_long(std::atomic<bool>& aborted) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        aborted = true;
        throw;
    }
}

asio::awaitable<void> fail_at_once() {
    throw std::runtime_error("broken");
    co_return;
}

// On the task runtime's threads alone, and on a strand of their own (the usual way to start).
asio::any_io_executor plain() { return task_runtime().executor(); }
asio::any_io_executor stranded() { return own_strand(task_runtime().executor()); }
using MakeExecutor = asio::any_io_executor (*)();
constexpr MakeExecutor executors[] = {plain, stranded};

TEST(TaskSet, CancelAllEndsTheTasksInFlightOnEitherKindOfExecutor) {
    for (auto executor : executors) {
        TaskSet tasks("[test]");
        std::atomic<bool> first{false}, second{false};
        tasks.spawn(wait_long(first), executor());
        tasks.spawn(wait_long(second), executor());
        EXPECT_EQ(tasks.in_flight(), 2u);
        tasks.cancel_all();
        ASSERT_TRUE(tasks.wait_idle(20s));
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
    }
}

TEST(TaskSet, ATaskStartedAfterCancelAllRunsNormally) {
    TaskSet tasks("[test]");
    tasks.cancel_all();
    std::atomic<bool> ran{false};
    tasks.spawn([](std::atomic<bool>& ran) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        ran = true;
    }(ran));
    ASSERT_TRUE(tasks.wait_idle(20s));
    EXPECT_TRUE(ran);
}

// A failed task is logged and counted as ended then, not held until the set is cancelled.
TEST(TaskSet, AFailingTaskEndsWithoutWaitingForCancelAll) {
    TaskSet tasks("[test]");
    tasks.spawn(fail_at_once());
    EXPECT_TRUE(tasks.wait_idle(20s));
}

}  // namespace
