#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// Counts the logger's error lines. It joins the logger before main runs: changing the sink list
// while a background task logs would race with it.
class ErrorLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int> count{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::err) ++count;
    }
    void flush_() override {}
};
ErrorLines& error_lines() {
    static const std::shared_ptr<ErrorLines> lines = [] {
        auto made = std::make_shared<ErrorLines>();
        logger().sinks().push_back(made);
        return made;
    }();
    return *lines;
}
const bool error_lines_joined = (error_lines(), true);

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

// What the set stops is no failure; what fails on its own is logged as one, and ends at once on
// either kind of executor.
TEST(TaskSet, ATaskTheSetStopsIsNotLoggedAsFailed) {
    for (auto executor : executors) {
        TaskSet tasks("[test]");
        std::atomic<bool> aborted{false};
        const int before = error_lines().count.load();
        tasks.spawn(wait_long(aborted), executor());
        tasks.cancel_all();
        ASSERT_TRUE(tasks.wait_idle(20s));
        EXPECT_EQ(error_lines().count.load(), before);
        tasks.spawn(fail_at_once(), executor());
        ASSERT_TRUE(tasks.wait_idle(20s));
        EXPECT_EQ(error_lines().count.load(), before + 1);
    }
}

// A task's own token ends that task alone, at its next await, also when it was cancelled before
// the task started; what it stops is no failure either, and the set's cancellation still reaches
// a task that has a token.
TEST(TaskSet, ATasksOwnTokenEndsThatTaskAlone) {
    for (auto executor : executors) {
        TaskSet tasks("[test]");
        const int before = error_lines().count.load();
        std::atomic<bool> stopped{false}, other{false}, early{false};
        CancellationToken stop, cancelled_before;
        cancelled_before.cancel();
        tasks.spawn(wait_long(stopped), executor(), stop);
        tasks.spawn(wait_long(other), executor(), CancellationToken());
        tasks.spawn(wait_long(early), executor(), cancelled_before);
        stop.cancel();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (tasks.in_flight() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(tasks.in_flight(), 1u);
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(early);
        EXPECT_FALSE(other);
        tasks.cancel_all();
        ASSERT_TRUE(tasks.wait_idle(20s));
        EXPECT_TRUE(other);
        EXPECT_EQ(error_lines().count.load(), before);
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

// A task whose io_context is destroyed with it pending ends there: the set no longer counts it, and
// a later cancel_all does not reach for the strand that went with the context.
TEST(TaskSet, ATaskDestroyedWithItsContextEndsAndIsNotCancelledLater) {
    TaskSet tasks("[test]");
    std::atomic<bool> aborted{false};
    {
        asio::io_context io;
        tasks.spawn(wait_long(aborted), io.get_executor());
        io.run_for(10ms);
        EXPECT_EQ(tasks.in_flight(), 1u);
    }
    EXPECT_EQ(tasks.in_flight(), 0u);
    tasks.cancel_all();
    EXPECT_TRUE(tasks.wait_idle(1s));
}

}  // namespace
