#include "corvo/base/cancellation.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;

namespace {

asio::awaitable<int> wait_for(CancellationToken tok) {
    co_await tok.cancelled();
    co_return 1;
}

// Losing a race against a short timer abandons the wait; the token must still serve later waiters.
asio::awaitable<int> abandoned_wait(CancellationToken tok) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto w = tok.cancelled();
    auto d = t.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(w) || std::move(d));
    co_return static_cast<int>(r.index());
}

}  // namespace

// Waiters start while other threads cancel the token (or its parent): none may miss the cancel.
TEST(Cancellation, EveryWaiterWakesWhenCancelRacesTheStartOfTheWait) {
    Runtime rt(4, 1);
    constexpr int rounds = 300;
    constexpr int waiters = 6;
    for (int round = 0; round < rounds; ++round) {
        CancellationToken parent;
        auto tok = round % 2 ? parent.child() : parent;
        std::vector<std::future<int>> done;
        std::atomic<bool> go{false};
        std::vector<std::thread> cancellers;
        for (int i = 0; i < 3; ++i)
            cancellers.emplace_back([&go, parent] {
                while (!go.load()) std::this_thread::yield();
                parent.cancel();
            });
        for (int i = 0; i < waiters; ++i) {
            if (i == waiters / 2) go.store(true);
            done.push_back(asio::co_spawn(rt.io(), wait_for(tok), asio::use_future));
        }
        for (auto& t : cancellers) t.join();
        for (auto& f : done) {
            ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
            EXPECT_EQ(f.get(), 1);
        }
    }
}

TEST(Cancellation, AbandonedWaitsLeaveTheTokenWorking) {
    Runtime rt(2, 1);
    CancellationToken tok;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(asio::co_spawn(rt.io(), abandoned_wait(tok), asio::use_future).get(), 1);
    auto waiting = asio::co_spawn(rt.io(), wait_for(tok), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    tok.cancel();
    EXPECT_EQ(waiting.get(), 1);
    // After the cancel a wait completes at once.
    EXPECT_EQ(asio::co_spawn(rt.io(), abandoned_wait(tok), asio::use_future).get(), 0);
}

// Registrations dropped in any order leave exactly the others to run on cancel; a handle that
// outlives the cancel, or is dropped by a callback while the cancel runs, is harmless.
TEST(Cancellation, DroppedRegistrationsNeverRunAndTheRestRunOnce) {
    CancellationToken tok;
    constexpr int n = 1000;
    std::vector<int> runs(n, 0);
    std::vector<std::shared_ptr<void>> handles;
    for (int i = 0; i < n; ++i) handles.push_back(tok.on_cancel([&runs, i] { ++runs[i]; }));
    for (int i = 0; i < n; i += 3) handles[i].reset();         // front to back
    for (int i = n - 2; i > 0; i -= 3) handles[i].reset();     // back to front
    std::shared_ptr<void> dropped_while_cancelling = tok.on_cancel([] {});
    auto dropper = tok.on_cancel([&] { dropped_while_cancelling.reset(); });
    tok.cancel();
    for (int i = 0; i < n; ++i) EXPECT_EQ(runs[i], i % 3 == 1 ? 1 : 0) << i;  // n - 2 is 2 mod 3
    handles.clear();  // after the cancel
    tok.cancel();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 333);  // each at most once
    // Registered after the cancel: runs at once, no handle.
    int late = 0;
    EXPECT_EQ(tok.on_cancel([&] { ++late; }), nullptr);
    EXPECT_EQ(late, 1);
}

// Many children alive at once survive the sweeps of expired ones: cancelling the parent reaches each.
TEST(Cancellation, EveryLiveChildOfABusyParentIsCancelled) {
    CancellationToken parent;
    std::vector<CancellationToken> alive;
    for (int i = 0; i < 5000; ++i) {
        auto kid = parent.child();
        if (i % 2) alive.push_back(kid);  // the other half expires at once
    }
    parent.cancel();
    for (const auto& kid : alive) EXPECT_TRUE(kid.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());
}
