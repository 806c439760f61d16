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
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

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

// Counts the items alive, so that one destroyed twice or never shows.
struct Tracked {
    Tracked(int v, int& alive) : value(v), live(&alive) { ++*live; }
    Tracked(Tracked&& o) noexcept : value(o.value), live(std::exchange(o.live, nullptr)) {}
    Tracked& operator=(Tracked&& o) noexcept {
        if (this != &o) {
            if (live) --*live;
            value = o.value;
            live = std::exchange(o.live, nullptr);
        }
        return *this;
    }
    ~Tracked() {
        if (live) --*live;
    }
    int value;
    int* live;
};

}  // namespace

// Items come out in the order they went in while the queue's room grows from a point inside it and
// after a burst is given back, and each item is destroyed once: taken, or left when the queue goes.
TEST(AsyncQueue, KeepsOrderAndEachItemAsItsRoomGrowsAndShrinks) {
    asio::io_context io;
    int alive = 0;
    {
        auto [tx, rx] = AsyncQueue<Tracked>::make(io.get_executor());
        std::vector<int> got;
        int next = 0;
        auto send = [&](int n) {
            for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(Tracked(next++, alive)));
        };
        auto take = [&](int n) {
            for (int i = 0; i < n; ++i) {
                std::optional<Tracked> item;
                ASSERT_EQ(rx.try_recv(item), RecvStatus::item);
                got.push_back(item->value);
            }
        };
        for (int round = 0; round < 3; ++round) {
            send(5);
            take(3);
            send(40);  // grows while its oldest item sits past the start
            take(42);
        }
        send(10'000);  // a burst, drained, then the queue goes on
        take(10'000);
        send(7);
        take(7);
        std::vector<int> expected(static_cast<std::size_t>(next));
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(alive, 0);
        send(100);
        EXPECT_EQ(alive, 100);
    }
    EXPECT_EQ(alive, 0);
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

// A receiver that waits on a strand resumes on it each time, and once the receiving task has ended
// its context's run ends though the queue lives on: what the queue keeps of the receiver's executor
// for its next wait counts no work of the context.
TEST(AsyncQueue, AReceiverOnAStrandResumesOnItAndLeavesItsContextFreeToEnd) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [tx, rx] = AsyncQueue<int>::make(io.get_executor());
    int seen = 0;
    bool on_strand = true, received = false, sent = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                std::optional<int> v = co_await rx.recv();
                if (!v || *v != i) co_return;
                on_strand = on_strand && strand.running_in_this_thread();
                ++seen;
            }
        },
        [&](std::exception_ptr) { received = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                // The receiver parks before each item.
                co_await asio::post(io, asio::use_awaitable);
                co_await asio::post(io, asio::use_awaitable);
                tx.try_send(i);
            }
        },
        [&](std::exception_ptr) { sent = true; });
    io.run();
    EXPECT_TRUE(received && sent);
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(on_strand);
    EXPECT_FALSE(tx.is_closed());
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

TEST(AsyncQueue, RecvUntilTimesOutOnlyWhenNothingCame) {
    using Clock = std::chrono::steady_clock;
    using Q = AsyncQueue<int>;
    asio::io_context io;
    auto ex = io.get_executor();
    struct Seen {
        std::optional<int> item;
        bool timed_out = false;
    };
    auto wait = [](Q::Receiver& r, Clock::time_point at, Seen& seen) -> asio::awaitable<void> {
        auto got = co_await r.recv_until(at);
        seen = Seen{got.item, got.timed_out};
    };

    // Without waiting: a deadline already passed gives what is queued, then times out, then the end.
    auto [tx, rx] = Q::make(ex);
    ASSERT_TRUE(tx.try_send(7));
    std::vector<Seen> seen(3);
    const auto past = Clock::now() - std::chrono::seconds(1);
    asio::co_spawn(io, wait(rx, past, seen[0]), asio::detached);
    io.run();
    asio::co_spawn(io, wait(rx, past, seen[1]), asio::detached);
    io.restart();
    io.run();
    tx.reset();
    asio::co_spawn(io, wait(rx, past, seen[2]), asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(seen[0].item, 7);
    EXPECT_FALSE(seen[0].timed_out);
    EXPECT_EQ(seen[1].item, std::nullopt);
    EXPECT_TRUE(seen[1].timed_out);
    EXPECT_EQ(seen[2].item, std::nullopt);
    EXPECT_FALSE(seen[2].timed_out);

    // Waiting: a later wait that gets its item is not cut short by an earlier deadline of another
    // queue (armed after it, on the same timer), and an ended wait's deadline cancels nothing else.
    io.restart();
    auto [atx, arx] = Q::make(ex);
    auto [btx, brx] = Q::make(ex);
    Seen a, b, c;
    const auto start = Clock::now();
    asio::co_spawn(io, wait(arx, start + std::chrono::seconds(30), a), asio::detached);
    asio::co_spawn(io, wait(brx, start + std::chrono::milliseconds(30), b), asio::detached);
    asio::steady_timer later(io, start + std::chrono::milliseconds(80));
    later.async_wait([&](boost::system::error_code) {
        EXPECT_TRUE(atx.try_send(1));
        asio::co_spawn(io, wait(arx, Clock::now() + std::chrono::milliseconds(20), c), asio::detached);
    });
    io.run();
    EXPECT_EQ(a.item, 1);
    EXPECT_FALSE(a.timed_out);
    EXPECT_EQ(b.item, std::nullopt);
    EXPECT_TRUE(b.timed_out);
    EXPECT_TRUE(c.timed_out);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // not held by the 30 s deadline
}

TEST(AsyncQueue, AnItemThatCouldNotBeSentComesBack) {
    using Q = AsyncQueue<std::unique_ptr<int>>;
    asio::io_context io;
    auto [tx, rx] = Q::make(io.get_executor(), 1);
    auto one = std::make_unique<int>(1);
    EXPECT_EQ(tx.offer(one), SendStatus::sent);
    EXPECT_EQ(one, nullptr);
    auto two = std::make_unique<int>(2);
    EXPECT_EQ(tx.offer(two), SendStatus::full);
    ASSERT_NE(two, nullptr);

    // A waiting send that the receiver's close refuses, and one that finds the queue closed.
    std::vector<std::optional<std::unique_ptr<int>>> back;
    auto send = [&](std::unique_ptr<int> v) -> asio::awaitable<void> {
        back.push_back(co_await tx.send_or_return(std::move(v)));
    };
    asio::co_spawn(io, send(std::move(two)), asio::detached);
    io.poll();
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(tx.is_closed());
    { Q::Receiver gone = std::move(rx); }
    io.run();
    asio::co_spawn(io, send(std::make_unique<int>(3)), asio::detached);
    io.restart();
    io.run();
    ASSERT_EQ(back.size(), 2u);
    ASSERT_TRUE(back[0] && *back[0]);
    EXPECT_EQ(**back[0], 2);
    ASSERT_TRUE(back[1] && *back[1]);
    EXPECT_EQ(**back[1], 3);
    EXPECT_TRUE(tx.is_closed());
    auto four = std::make_unique<int>(4);
    EXPECT_EQ(tx.offer(four), SendStatus::closed);
    EXPECT_NE(four, nullptr);
}

TEST(AsyncQueue, BlockingSendWaitsForRoomAndGetsItsItemBackOnClose) {
    asio::io_context io;
    auto [tx, rx] = AsyncQueue<int>::make(io.get_executor(), 1);
    ASSERT_TRUE(tx.try_send(1));
    std::atomic<int> phase{0};
    std::optional<int> refused;
    std::thread sender([&, t = tx] {
        auto first = t.blocking_send(2);  // waits: the queue is full
        phase = first ? -1 : 1;
        refused = t.blocking_send(3);  // waits until the receiver goes away
        phase = 2;
    });
    std::optional<int> got;
    EXPECT_EQ(rx.try_recv(got), RecvStatus::item);
    EXPECT_EQ(got, 1);
    while (phase.load() == 0) std::this_thread::yield();
    EXPECT_EQ(phase.load(), 1);
    got.reset();
    EXPECT_EQ(rx.try_recv(got), RecvStatus::item);
    EXPECT_EQ(got, 2);
    // The third item either found room or waits for it; the receiver going away ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got.reset();
    const bool taken = rx.try_recv(got) == RecvStatus::item;
    if (taken) {
        EXPECT_EQ(got, 3);
    }
    { AsyncQueue<int>::Receiver gone = std::move(rx); }
    sender.join();
    EXPECT_EQ(phase.load(), 2);
    if (!taken) {
        EXPECT_EQ(refused, 3);
    }
}

TEST(AsyncQueue, WaitAnyWakesOnAnItemOrTheEndAndTakesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::io_context io;
    auto ex = io.get_executor();
    auto [atx, arx] = AsyncQueue<int>::make(ex);
    auto [btx, brx] = AsyncQueue<int>::make(ex);
    int woken = 0;
    auto wait = [&](AsyncQueue<int>::Receiver* a, AsyncQueue<int>::Receiver* b) -> asio::awaitable<void> {
        co_await wait_any(a, b);
        ++woken;
    };

    // An item on either wakes the waiter and stays queued.
    asio::co_spawn(io, wait(&arx, &brx), asio::detached);
    io.poll();
    EXPECT_EQ(woken, 0);
    ASSERT_TRUE(btx.try_send(5));
    io.poll();
    EXPECT_EQ(woken, 1);
    std::optional<int> got;
    EXPECT_EQ(brx.try_recv(got), RecvStatus::item);
    EXPECT_EQ(got, 5);

    // A wait given up (a timer won) leaves no watcher behind; a null receiver is skipped; the
    // end of the senders wakes a waiter.
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    bool timer_won = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await (wait(&arx, &brx) || timer.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
    }, asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(timer_won);
    EXPECT_EQ(woken, 1);
    asio::co_spawn(io, wait(nullptr, &arx), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(woken, 1);
    atx.reset();
    io.run();
    EXPECT_EQ(woken, 2);
    got.reset();
    EXPECT_EQ(arx.try_recv(got), RecvStatus::closed);
    EXPECT_EQ(brx.try_recv(got), RecvStatus::empty);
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
