#include "corvo/base/cancellation.hpp"
#include "corvo/base/notifier.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace corvo::base;

TEST(MpscQueue, ClosedOnlyWhenEverySenderIsGoneAndDrained) {
    auto [tx, rx] = MpscQueue<int>::make();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    tx.reset();
    std::optional<int> out;
    EXPECT_EQ(rx.try_recv(out), RecvStatus::item);
    EXPECT_EQ(*out, 1);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::empty);
    EXPECT_TRUE(tx2.send(2));
    tx2.reset();
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::closed);
}

TEST(MpscQueue, SendFailsWithoutReceiverAndBlockingRecvWakes) {
    auto [tx, rx] = MpscQueue<std::string>::make();
    std::thread t([tx = tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.send("late");
    });
    EXPECT_EQ(rx.recv(), "late");
    t.join();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
}

TEST(AsyncQueue, DrainsBeforeReportingClosed) {
    asio::io_context io;
    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [tx, rx] = AsyncQueue<int>::make(co_await asio::this_coro::executor);
        tx.try_send(1);
        tx.try_send(2);
        tx.reset();
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            got.push_back(*v);
        }
        closed = rx.closed();
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(closed);
}

TEST(Cancellation, ParentCancelsChildrenNotTheOtherWay) {
    CancellationToken root;
    auto a = root.child();
    auto b = a.child();
    b.cancel();
    EXPECT_FALSE(a.is_cancelled());
    int calls = 0;
    auto reg = a.on_cancel([&] { ++calls; });
    root.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(Cancellation, AwaitableCompletesOnCancel) {
    Runtime rt(2, 2);
    CancellationToken tok;
    auto fut = asio::co_spawn(rt.io(), [tok]() -> asio::awaitable<int> {
        co_await tok.cancelled();
        co_return 7;
    }, asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tok.cancel();
    EXPECT_EQ(fut.get(), 7);
}

TEST(Runtime, BlockingJobsRunOffTheWorkers) {
    Runtime rt(2, 2);
    auto fut = asio::co_spawn(rt.io(), [&rt]() -> asio::awaitable<bool> {
        auto job = [&rt] { return !rt.on_worker_thread(); };
        auto off = co_await run_blocking(rt.blocking_pool(), std::move(job));
        co_return *off && rt.on_worker_thread();
    }, asio::use_future);
    EXPECT_TRUE(fut.get());
}

TEST(Notifier, WakesCurrentWaitersAndForgetsAbandonedOnes) {
    Runtime rt(2, 2);
    Notifier n;
    auto waiter = [&n]() -> asio::awaitable<int> {
        co_await n.wait();
        co_return 1;
    };
    auto racer = [&n]() -> asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto w = n.wait();
        auto d = t.async_wait(asio::use_awaitable);
        auto r = co_await (std::move(w) || std::move(d));
        co_return static_cast<int>(r.index());
    };
    auto a = asio::co_spawn(rt.io(), waiter(), asio::use_future);
    auto b = asio::co_spawn(rt.io(), racer(), asio::use_future);
    EXPECT_EQ(b.get(), 1);  // the timer won; the abandoned wait is gone
    EXPECT_EQ(n.waiters(), 1u);
    n.notify_all();
    EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(n.waiters(), 0u);
}

TEST(Notifier, AWaitAskedForBeforeANotificationSeesItAndALaterOneDoesNot) {
    Runtime rt(2, 2);
    Notifier n;
    // wait() is called, then the notification comes, then the wait is awaited: it ends at once.
    auto asked_first = [&n]() -> asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto w = n.wait();
        n.notify_all();
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
        auto r = co_await (std::move(w) || t.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    };
    // A wait asked for after the notification does not see it.
    auto asked_after = [&n]() -> asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        n.notify_all();
        auto w = n.wait();
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto r = co_await (std::move(w) || t.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    };
    auto strand = asio::make_strand(rt.io());
    EXPECT_EQ(asio::co_spawn(strand, asked_first(), asio::use_future).get(), 0);
    EXPECT_EQ(asio::co_spawn(strand, asked_after(), asio::use_future).get(), 1);
    EXPECT_EQ(n.waiters(), 0u);
}
