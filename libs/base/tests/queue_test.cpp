#include "corvo/base/cancellation.hpp"
#include "corvo/base/notifier.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <numeric>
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

namespace {

// Times any thread of the process went to sleep waiting for something.
long sleeps() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

}  // namespace

// A receiver waiting on the runtime and a sender on a worker that queues many items in one
// handler: the receiver goes on after that handler on the same thread and drains the lot, instead
// of a sleeping worker being woken for each item.
TEST(AsyncQueue, SendsToAWaitingReceiverWakeNoThreadPerItem) {
    constexpr int items = 20'000;
    auto ex = task_runtime().executor();
    auto [tx, rx] = AsyncQueue<int>::make(ex);
    auto [started_tx, started_rx] = AsyncQueue<int>::make(ex);
    auto consume = [](AsyncQueue<int>::Receiver rx, AsyncQueue<int>::Sender started) -> asio::awaitable<int> {
        started.try_send(0);
        started.reset();
        int expected = 0;
        for (;;) {
            std::optional<int> v = co_await rx.recv();
            if (!v) break;
            if (*v != expected) co_return -1;
            ++expected;
        }
        co_return expected;
    };
    auto seen = asio::co_spawn(ex, consume(std::move(rx), std::move(started_tx)), asio::use_future);
    auto started = asio::co_spawn(ex, [](AsyncQueue<int>::Receiver r) -> asio::awaitable<bool> {
        std::optional<int> v = co_await r.recv();
        co_return v.has_value();
    }(std::move(started_rx)), asio::use_future);
    ASSERT_TRUE(started.get());
    // Give the receiver time to park: a receiver that is still running never needs a wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = sleeps();
    asio::post(ex, [tx = std::move(tx)]() mutable {
        for (int i = 0; i < items; ++i) tx.try_send(i);
        tx.reset();
    });
    ASSERT_EQ(seen.get(), items);
    EXPECT_LT(sleeps() - before, 50);
}

// Back-pressure: a bounded queue lets a sender run at most its capacity ahead of the receiver
// (plus the one item a waiting receiver holds), in order; a zero capacity hands each item over.
TEST(AsyncQueue, BoundedSendsWaitForRoomAndKeepOrder) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(capacity);
        asio::io_context io;
        auto [tx, rx] = AsyncQueue<int>::make(io.get_executor(), capacity);
        int sent = 0, received = 0, lead = 0;
        std::vector<int> got;
        auto produce = [&](AsyncQueue<int>::Sender t) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                bool ok = co_await t.send(i);
                EXPECT_TRUE(ok);
                lead = std::max(lead, ++sent - received);
            }
        };
        auto consume = [&](AsyncQueue<int>::Receiver r) -> asio::awaitable<void> {
            for (;;) {
                std::optional<int> v = co_await r.recv();
                if (!v) break;
                ++received;
                got.push_back(*v);
                // Let the sender run between items.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        };
        asio::co_spawn(io, consume(std::move(rx)), asio::detached);
        asio::co_spawn(io, produce(std::move(tx)), asio::detached);
        io.run();
        std::vector<int> expected(50);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(got, expected);
        EXPECT_LE(lead, static_cast<int>(capacity) + 1);
        EXPECT_GE(lead, static_cast<int>(capacity));
    }
    asio::io_context io;
    auto [tx, rx] = AsyncQueue<int>::make(io.get_executor(), 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
}

// A wait that loses a race is gone: the next item goes to the next receive, and a cancelled send
// queues nothing.
TEST(AsyncQueue, ACancelledWaitLeavesTheQueueAsItWas) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto check = []() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = AsyncQueue<int>::make(ex, 1);
        std::vector<int> out;
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
        out.push_back(static_cast<int>(r.index()));
        tx.try_send(5);
        std::optional<int> five = co_await rx.recv();
        out.push_back(five.value_or(-1));
        tx.try_send(6);  // full now
        t.expires_after(std::chrono::milliseconds(20));
        auto s = co_await (tx.send(7) || t.async_wait(asio::use_awaitable));
        out.push_back(static_cast<int>(s.index()));
        std::optional<int> six = co_await rx.recv();
        out.push_back(six.value_or(-1));
        out.push_back(rx.ready() ? 1 : 0);  // 7 was not queued
        tx.reset();
        std::optional<int> end = co_await rx.recv();
        out.push_back(end ? 1 : 0);
        out.push_back(rx.closed() ? 1 : 0);
        co_return out;
    };
    auto got = asio::co_spawn(own_strand(task_runtime().executor()), check(), asio::use_future).get();
    EXPECT_EQ(got, (std::vector<int>{1, 5, 1, 6, 0, 0, 1}));
}

// The end of the senders reaches every waiting receive; closing ends every waiting send.
TEST(AsyncQueue, EndAndCloseReachEveryWaiter) {
    asio::io_context io;
    auto [tx, rx] = AsyncQueue<int>::make(io.get_executor());
    auto shared = std::make_shared<AsyncQueue<int>::Receiver>(std::move(rx));
    int ended = 0;
    auto wait_end = [&](std::shared_ptr<AsyncQueue<int>::Receiver> r) -> asio::awaitable<void> {
        std::optional<int> v = co_await r->recv();
        if (!v) ++ended;
    };
    asio::co_spawn(io, wait_end(shared), asio::detached);
    asio::co_spawn(io, wait_end(shared), asio::detached);
    io.poll();
    EXPECT_EQ(ended, 0);
    tx.reset();
    io.run();
    EXPECT_EQ(ended, 2);

    io.restart();
    auto [btx, brx] = AsyncQueue<int>::make(io.get_executor(), 1);
    ASSERT_TRUE(btx.try_send(1));
    int refused = 0;
    auto wait_room = [&](AsyncQueue<int>::Sender t, int v) -> asio::awaitable<void> {
        bool ok = co_await t.send(v);
        if (!ok) ++refused;
    };
    asio::co_spawn(io, wait_room(btx, 2), asio::detached);
    asio::co_spawn(io, wait_room(btx, 3), asio::detached);
    io.poll();
    EXPECT_EQ(refused, 0);
    brx.closer().close();
    io.run();
    EXPECT_EQ(refused, 2);
    EXPECT_FALSE(btx.try_send(4));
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
