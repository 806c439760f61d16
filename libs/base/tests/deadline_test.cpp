#include "corvo/base/deadline_sleep.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Work that takes `after` and then gives `value`; `ended` is set however it ends.
asio::awaitable<int> slow_value(std::chrono::milliseconds after, int value, std::shared_ptr<bool> ended) {
    struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

// Notes that the work was started: a wait that ends before it begins never starts its work.
asio::awaitable<int> marked_start(std::shared_ptr<bool> started, asio::awaitable<int> work) {
    *started = true;
    co_return co_await std::move(work);
}

asio::awaitable<void> slow_void(std::chrono::milliseconds after, std::shared_ptr<bool> ended) {
    co_await slow_value(after, 0, std::move(ended));
}

asio::awaitable<int> throws() {
    throw std::runtime_error("broken");
    co_return 0;
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    io.restart();
    return f.get();
}

struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds work_takes;
    bool cancel_before;
    bool cancel_during;
    std::optional<WaitEnd> expected_end;  // nothing: the value arrives
    bool work_started;
};

}  // namespace

TEST(Deadline, EachWayAWaitEnds) {
    const Case cases[] = {
        {"completion first", 10'000ms, 1ms, false, false, std::nullopt, true},
        {"time-out first", 20ms, 3'600'000ms, false, false, WaitEnd::timed_out, true},
        {"cancelled during the wait", 3'600'000ms, 3'600'000ms, false, true, WaitEnd::cancelled, true},
        {"cancelled before the wait", 3'600'000ms, 1ms, true, false, WaitEnd::cancelled, false},
        {"zero limit", 0ms, 1ms, false, false, WaitEnd::timed_out, false},
        {"negative limit", -5ms, 1ms, false, false, WaitEnd::timed_out, false},
        {"zero limit, token cancelled", 0ms, 1ms, true, false, WaitEnd::cancelled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        CancellationToken token;
        if (c.cancel_before) token.cancel();
        auto ended = std::make_shared<bool>(false);
        auto started = std::make_shared<bool>(false);
        auto work = [](std::chrono::milliseconds takes, std::shared_ptr<bool> ended,
                       std::shared_ptr<bool> started) -> asio::awaitable<int> {
            *started = true;
            co_return co_await slow_value(takes, 42, std::move(ended));
        }(c.work_takes, ended, started);
        if (c.cancel_during) {
            auto t = std::make_shared<asio::steady_timer>(io, 10ms);
            t->async_wait([token, t](auto) { token.cancel(); });
        }
        auto begun = std::chrono::steady_clock::now();
        auto got = run(io, within(c.limit, std::move(work), token));
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_LT(took, 60s);  // never waits out the work's hour
        if (c.expected_end) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.expected_end);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, 42);
        }
        EXPECT_EQ(*started, c.work_started);
        // whatever the outcome, work that started has ended when the wait returns
        EXPECT_EQ(*ended, c.work_started);
    }
}

TEST(Deadline, VoidWorkAndNoToken) {
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    EXPECT_TRUE(run(io, within(10'000ms, slow_void(1ms, ended))).has_value());
    auto late = run(io, within(10ms, slow_void(3'600'000ms, ended)));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), WaitEnd::timed_out);
}

TEST(Deadline, AnAbsoluteDeadlineAndTheWorksExceptions) {
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    auto passed = run(io, before(std::chrono::steady_clock::now() - 1s, slow_value(1ms, 1, ended)));
    ASSERT_FALSE(passed.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_EQ(*run(io, before(std::chrono::steady_clock::now() + 10s, slow_value(1ms, 7, ended))), 7);
    EXPECT_THROW(run(io, within(10s, throws())), std::runtime_error);
}

// A time limit measured by a sleep the test controls: the limit it is asked for, the work cancelled
// when the sleep ends first, the sleep cancelled when the work does, and no real time spent.
TEST(Deadline, ASleepTheCallerGivesMeasuresTheLimit) {
    asio::io_context io;
    std::vector<std::chrono::steady_clock::duration> asked;
    bool passes = true;  // whether the asked time passes at once or never
    bool sleep_cut = false;
    Sleep sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asked.push_back(d);
        if (passes) co_return;
        struct Mark {
            bool& cut;
            ~Mark() { cut = true; }
        } mark{sleep_cut};
        asio::steady_timer forever(co_await asio::this_coro::executor, 3'600'000ms);
        co_await forever.async_wait(asio::use_awaitable);
    };
    auto ended = std::make_shared<bool>(false);
    auto late = run(io, within(10s, slow_value(3'600'000ms, 1, ended), sleep));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), WaitEnd::timed_out);
    EXPECT_TRUE(*ended);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::chrono::steady_clock::duration(10s));

    passes = false;
    EXPECT_EQ(*run(io, within(10s, slow_value(1ms, 7, ended), sleep)), 7);
    EXPECT_TRUE(sleep_cut);
    EXPECT_THROW(run(io, within(10s, throws(), sleep)), std::runtime_error);
    EXPECT_EQ(run(io, within(0s, slow_value(1ms, 7, ended), sleep)).error(), WaitEnd::timed_out);
    EXPECT_EQ(asked.size(), 3u);  // a limit already passed asks no sleep
}

asio::awaitable<std::string> long_text() { co_return std::string(1000, 'x'); }

// A value that owns memory comes out whole and is freed once, with and without a token.
TEST(Deadline, AValueThatOwnsMemoryArrivesOnce) {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
        auto plain = run(io, within(10s, long_text()));
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, std::string(1000, 'x'));
        auto with_token = run(io, within(10s, long_text(), CancellationToken()));
        ASSERT_TRUE(with_token.has_value());
        EXPECT_EQ(with_token->size(), 1000u);
    }
}

TEST(Deadline, SleepUnlessCancelled) {
    asio::io_context io;
    CancellationToken token;
    EXPECT_TRUE(run(io, sleep_unless_cancelled(1ms, token)));
    EXPECT_TRUE(run(io, sleep_unless_cancelled(0ms, token)));
    auto t = std::make_shared<asio::steady_timer>(io, 10ms);
    t->async_wait([token, t](auto) { token.cancel(); });
    EXPECT_FALSE(run(io, sleep_unless_cancelled(3'600'000ms, token)));
    EXPECT_FALSE(run(io, sleep_unless_cancelled(1ms, token)));
}

// A limit longer than the steady clock can reach from now waits for the work, in any unit: its
// conversion to the clock's nanoseconds used to wrap round to a deadline already passed.
TEST(Deadline, ALimitBeyondTheClocksReachIsNoLimit) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    EXPECT_EQ(*run(io, within(milliseconds(10'000'000'000'000), slow_value(1ms, 1, ended))), 1);
    EXPECT_EQ(*run(io, within(milliseconds::max(), slow_value(1ms, 2, ended))), 2);
    EXPECT_EQ(*run(io, within(seconds::max(), slow_value(1ms, 3, ended))), 3);
    EXPECT_EQ(*run(io, within(hours(24 * 365 * 1000), slow_value(1ms, 4, ended))), 4);
    EXPECT_EQ(*run(io, within(std::chrono::duration<double>(1e308), slow_value(1ms, 5, ended))), 5);
    EXPECT_EQ(*run(io, within(std::chrono::nanoseconds::max(), slow_value(1ms, 6, ended))), 6);
    EXPECT_EQ(*run(io, within(longest_wait, slow_value(1ms, 7, ended))), 7);
}

// A count of milliseconds is its wait up to the longest one, which the clock can add to its now.
TEST(Deadline, AWaitOfMillisecondsIsHeldToTheLongest) {
    EXPECT_EQ(wait_of_ms(0).count(), 0);
    EXPECT_EQ(wait_of_ms(60000).count(), 60000);
    EXPECT_EQ(wait_of_ms(std::uint64_t{1} << 63), longest_wait);
    EXPECT_EQ(wait_of_ms(std::numeric_limits<std::uint64_t>::max()), longest_wait);
    EXPECT_GT(longest_wait, std::chrono::hours(24 * 365 * 100));
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + longest_wait, now);
}

TEST(Deadline, WithoutALimitAndUntilAPointInTime) {
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    CancellationToken token;
    EXPECT_EQ(*run(io, unless_cancelled(slow_value(1ms, 5, ended), token)), 5);
    auto t = std::make_shared<asio::steady_timer>(io, 10ms);
    t->async_wait([token, t](auto) { token.cancel(); });
    *ended = false;
    auto stopped = run(io, unless_cancelled(slow_value(3'600'000ms, 5, ended), token));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), WaitEnd::cancelled);
    EXPECT_TRUE(*ended);

    struct Case {
        const char* name;
        std::chrono::milliseconds from_now;
        bool cancelled_before;
        bool cancelled_during;
        bool came;
    };
    const Case cases[] = {
        {"the time comes", 1ms, false, false, true},
        {"the time has passed", -1000ms, false, false, true},
        {"cancelled before", 3'600'000ms, true, false, false},
        {"cancelled during", 3'600'000ms, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken own;
        if (c.cancelled_before) own.cancel();
        if (c.cancelled_during) {
            auto later = std::make_shared<asio::steady_timer>(io, 10ms);
            later->async_wait([own, later](auto) { own.cancel(); });
        }
        EXPECT_EQ(run(io, sleep_until_unless_cancelled(std::chrono::steady_clock::now() + c.from_now, own)), c.came);
    }
}

// A wait on a token alone that its work ended leaves nothing behind on the token: cancelling it
// afterwards runs no handler.
TEST(Deadline, ATokenAloneIsLetGoOfWhenTheWorkEnds) {
    asio::io_context io;
    CancellationToken token;
    auto ended = std::make_shared<bool>(false);
    EXPECT_EQ(*run(io, unless_cancelled(slow_value(1ms, 3, ended), token)), 3);
    token.cancel();
    EXPECT_EQ(io.run(), 0u);
}

// A wait cancelled from outside (its caller's cancellation) is no time-out: the work is cancelled
// too and its own ending reaches the caller.
TEST(Deadline, AWaitCancelledFromOutsideEndsAsItsWorkEnds) {
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    asio::cancellation_signal outside;
    auto f = asio::co_spawn(io, within(3'600'000ms, slow_value(3'600'000ms, 1, ended)),
                            asio::bind_cancellation_slot(outside.slot(), asio::use_future));
    asio::steady_timer t(io, 10ms);
    t.async_wait([&](auto) { outside.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_THROW(f.get(), boost::system::system_error);
    EXPECT_TRUE(*ended);
}

// Many waits on four threads whose work, limit and token end at nearly the same moments: each wait
// ends once, in one of the ways it may, and its work has ended by then; the same for waits with a
// limit alone and with a token alone.
TEST(Deadline, RacingEndsOnSeveralThreadsEachEndOnce) {
    enum class Ends { limit_and_token, limit_alone, token_alone };
    for (const Ends ends : {Ends::limit_and_token, Ends::limit_alone, Ends::token_alone}) {
        SCOPED_TRACE(ends == Ends::limit_and_token ? "with a token"
                     : ends == Ends::limit_alone   ? "a limit alone"
                                                   : "a token alone");
        asio::io_context io;
        constexpr int waits = 300;
        std::atomic<int> values{0}, timed_out{0}, cancelled{0}, work_left{0}, failed{0};
        std::vector<std::shared_ptr<asio::steady_timer>> cancellers;
        for (int i = 0; i < waits; ++i) {
            CancellationToken token;
            const auto work_takes = std::chrono::milliseconds(i % 3);
            const auto limit = std::chrono::milliseconds(1 + i % 2);
            auto canceller = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(i % 4));
            canceller->async_wait([token](auto) { token.cancel(); });
            cancellers.push_back(canceller);
            // Each wait on its own strand, as the runtime's tasks run.
            asio::co_spawn(
                asio::make_strand(io),
                [&, token, work_takes, limit, ends]() -> asio::awaitable<void> {
                    auto started = std::make_shared<bool>(false);
                    auto ended = std::make_shared<bool>(false);
                    auto work = marked_start(started, slow_value(work_takes, 1, ended));
                    Waited<int> got = std::unexpected(WaitEnd::timed_out);
                    if (ends == Ends::limit_and_token) got = co_await within(limit, std::move(work), token);
                    else if (ends == Ends::limit_alone) got = co_await within(limit, std::move(work));
                    else got = co_await unless_cancelled(std::move(work), token);
                    // A token that fired before the wait began ends it with the work never started.
                    if (*started && !*ended) ++work_left;
                    if (got) ++values;
                    else if (got.error() == WaitEnd::timed_out) ++timed_out;
                    else ++cancelled;
                },
                [&](std::exception_ptr e) {
                    if (e) ++failed;
                });
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(values + timed_out + cancelled, waits);
        EXPECT_EQ(work_left, 0);
        if (ends == Ends::limit_alone) {
            EXPECT_EQ(cancelled, 0);
        }
        if (ends == Ends::token_alone) {
            EXPECT_EQ(timed_out, 0);
        }
    }
}
