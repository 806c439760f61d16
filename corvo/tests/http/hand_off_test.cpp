#include "support.hpp"

#include "infrastructure/http/hand_off.hpp"

#include "corvo/base/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::any_io_executor runtime() { return corvo::base::task_runtime().executor(); }

asio::awaitable<void> nap(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits (without a time limit of its own) until `done` holds or about 10 s have gone.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

TEST(StreamQueue, KeepsTheOrderHoldsTheSenderAtCapacityAndEnds) {
    auto [tx, rx] = corvo::base::AsyncQueue<int>::make(runtime(), 2);
    std::atomic<int> sent{0};
    auto sending = [](corvo::base::AsyncQueue<int>::Sender tx, std::atomic<int>& sent) -> asio::awaitable<bool> {
        for (int i = 0; i < 5; ++i) {
            auto ok = co_await tx.send(i);
            if (!ok) co_return false;
            ++sent;
        }
        co_return true;
    };
    auto sender = asio::co_spawn(corvo::base::own_strand(runtime()), sending(std::move(tx), sent), asio::use_future);
    // Nobody takes anything: the sender stops at the capacity.
    ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2);

    auto receiving = [](corvo::base::AsyncQueue<int>::Receiver& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) co_return got;
            got.push_back(*item);
        }
    };
    auto got = run(receiving(rx));
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    auto after = run(rx.recv());  // the end stays the end
    EXPECT_FALSE(after.has_value());
}

TEST(StreamQueue, SendFailsOnceTheReceiverIsGoneAndAWaitingSendEnds) {
    auto [tx, rx] = corvo::base::AsyncQueue<std::string>::make(runtime(), 1);
    EXPECT_TRUE(run(tx.send("a")));
    auto blocked = asio::co_spawn(corvo::base::own_strand(runtime()), tx.send("b"), asio::use_future);
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(run(tx.send("c")));
}

TEST(StreamQueue, ACancelledReceiveLosesNothing) {
    auto [tx, rx] = corvo::base::AsyncQueue<int>::make(runtime(), 4);
    // The receive loses a race against a timer; an item sent afterwards is the next one taken.
    auto race = [](corvo::base::AsyncQueue<int>::Receiver& rx) -> asio::awaitable<bool> {
        auto outcome = co_await (rx.recv() || nap(20ms));
        co_return outcome.index() == 1;
    };
    EXPECT_TRUE(run(race(rx)));
    EXPECT_TRUE(run(tx.send(7)));
    auto item = run(rx.recv());
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, 7);
}

TEST(Gate, AWakeIsKeptADeadlineEndsTheWaitAndACancelledWaitLeavesTheGateUsable) {
    Gate gate(runtime());
    auto wait = [](Gate& gate, std::optional<Gate::Deadline> until) -> asio::awaitable<boost::system::error_code> {
        auto ec = co_await gate.wait(until);
        co_return ec;
    };
    // Opened before anyone waits: the next wait passes at once.
    gate.open();
    EXPECT_FALSE(run(wait(gate, std::nullopt)));

    // Nobody opens it: the deadline ends the wait, not sooner.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(wait(gate, start + 30ms)), asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A deadline already passed ends it at once.
    EXPECT_EQ(run(wait(gate, start)), asio::error::timed_out);

    // A wait that loses a race ends as aborted; the gate still works afterwards.
    auto race = [](Gate& gate) -> asio::awaitable<std::size_t> {
        auto outcome = co_await (gate.wait(std::chrono::steady_clock::now() + 10s) || nap(20ms));
        co_return outcome.index();
    };
    EXPECT_EQ(run(race(gate)), 1u);
    auto later = asio::co_spawn(corvo::base::own_strand(runtime()), wait(gate, std::nullopt), asio::use_future);
    EXPECT_EQ(later.wait_for(30ms), std::future_status::timeout);
    gate.open();
    EXPECT_FALSE(later.get());
}

TEST(Gate, AWaiterStillParkedWhenTheGateGoesOrItsSideLeavesEndsAborted) {
    auto wait = [](Gate& gate) -> asio::awaitable<boost::system::error_code> {
        auto ec = co_await gate.wait();
        co_return ec;
    };
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "left" : "gone");
        auto gate = std::make_unique<Gate>(runtime());
        auto waiting = asio::co_spawn(corvo::base::own_strand(runtime()), wait(*gate), asio::use_future);
        EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
        if (leave) {
            gate->leave();
            // Wakes after that are only kept, with nothing to run.
            gate->open();
        }
        gate.reset();
        EXPECT_EQ(waiting.get(), asio::error::operation_aborted);
    }
}

// The gate keeps the executor a wait came with for the next one: a wait from another executor is
// resumed on that one, on its own thread.
TEST(Gate, EachWaitIsResumedOnTheExecutorItCameWith) {
    asio::io_context first, second;
    auto first_work = asio::make_work_guard(first);
    auto second_work = asio::make_work_guard(second);
    std::thread first_thread([&] { first.run(); });
    std::thread second_thread([&] { second.run(); });
    auto resumed_on = [](Gate& gate) -> asio::awaitable<std::thread::id> {
        co_await gate.wait();
        co_return std::this_thread::get_id();
    };
    Gate gate(runtime());
    for (auto* io : {&first, &first, &second, &first}) {
        auto waiting = asio::co_spawn(*io, resumed_on(gate), asio::use_future);
        EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
        gate.open();
        EXPECT_EQ(waiting.get(), (io == &first ? first_thread : second_thread).get_id());
    }
    gate.leave();
    first_work.reset();
    second_work.reset();
    first_thread.join();
    second_thread.join();
}

TEST(Gate, DeadlinesOfManyGatesFireInTimeAndAWaitEndedEarlyLeavesNothingBehind) {
    // A context of the test's own, which returns from run() only once no wait is left.
    asio::io_context io;
    Gate late(io.get_executor()), soon(io.get_executor()), reused(io.get_executor());
    auto wait = [](Gate& gate, std::optional<Gate::Deadline> until) -> asio::awaitable<boost::system::error_code> {
        auto ec = co_await gate.wait(until);
        co_return ec;
    };
    auto open_after = [](Gate& gate, std::chrono::milliseconds d) -> asio::awaitable<void> {
        co_await nap(d);
        gate.open();
    };
    // `reused` is opened before its deadline, then waits again without one: the old deadline
    // must not end the new wait.
    auto twice = [&](Gate& gate) -> asio::awaitable<std::pair<boost::system::error_code, boost::system::error_code>> {
        auto first = co_await wait(gate, std::chrono::steady_clock::now() + 40ms);
        auto second = co_await wait(gate, std::nullopt);
        co_return std::pair(first, second);
    };
    const auto start = std::chrono::steady_clock::now();
    // The far deadline is set first, so the near one has to move the shared timer earlier.
    auto late_wait = asio::co_spawn(io, wait(late, start + 60s), asio::use_future);
    auto soon_wait = asio::co_spawn(io, wait(soon, start + 30ms), asio::use_future);
    auto reused_waits = asio::co_spawn(io, twice(reused), asio::use_future);
    asio::co_spawn(io, open_after(reused, 10ms), asio::use_future);
    asio::co_spawn(io, open_after(reused, 80ms), asio::use_future);
    asio::co_spawn(io, open_after(late, 100ms), asio::use_future);
    io.run();
    // Far below the far deadline: once every wait ended, no timer kept the context running.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(soon_wait.get(), asio::error::timed_out);
    EXPECT_FALSE(late_wait.get());
    auto [first, second] = reused_waits.get();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}
