#include "corvo/base/stream_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Work that takes `after` (on a timer) and then gives `value`; `ended` is set however it ends.
asio::awaitable<int> watch_slow_value(std::chrono::milliseconds after, int value, std::shared_ptr<bool> ended) {
    struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> watch_received(Channel& channel) { co_return co_await channel.async_receive(asio::use_awaitable); }
asio::awaitable<int> watch_at_once(int value) { co_return value; }
asio::awaitable<int> watch_throws() {
    throw std::runtime_error("broken");
    co_return 0;
}

SteadyTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
constexpr auto hour = 3'600'000ms;

template <typename T>
T watch_run(asio::io_context& io, asio::awaitable<T> work) {
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    io.restart();
    return f.get();
}

}  // namespace

// Reads that end early, through a channel fed from another thread or at once without any timer,
// return when they end even under an hour's limit; a later read of the same watch times out at its
// own limit, and the token ends the read in progress at once. The work that loses has ended.
TEST(StreamWatch, EachReadEndsWhenItsWorkEndsAtItsLimitOrAtTheToken) {
    asio::io_context io;
    CancellationToken token;
    Channel channel(io, 1);
    std::thread sender;
    std::vector<std::string> seen;
    const auto begun = std::chrono::steady_clock::now();
    watch_run(io, [&]() -> asio::awaitable<void> {
        StreamWatch watch(token);
        for (int i = 0; i < 3; ++i) {
            sender = std::thread([&channel, i] {
                std::this_thread::sleep_for(20ms);
                channel.try_send(boost::system::error_code{}, i);
            });
            auto got = co_await watch.before(in(hour), watch_received(channel));
            sender.join();
            seen.push_back(got ? std::to_string(*got) : "none");
            auto quick = co_await watch.before(in(hour), watch_at_once(7));
            seen.push_back(quick ? std::to_string(*quick) : "none");
        }
        // The timer, moved to a short limit, fires during a later read with a far one: that read
        // goes on to its work's end.
        auto short_limit = co_await watch.before(in(30ms), watch_at_once(3));
        seen.push_back(short_limit ? std::to_string(*short_limit) : "none");
        auto ended = std::make_shared<bool>(false);
        auto outlasting = co_await watch.before(in(hour), watch_slow_value(150ms, 4, ended));
        seen.push_back(outlasting ? std::to_string(*outlasting) : "ended early");
        ended = std::make_shared<bool>(false);
        auto late = co_await watch.before(in(30ms), watch_slow_value(hour, 1, ended));
        seen.push_back(!late && late.error() == WaitEnd::timed_out && *ended ? "timed out" : "wrong");
        auto unlimited = co_await watch.before(SteadyTime::max(), watch_at_once(8));
        seen.push_back(unlimited ? std::to_string(*unlimited) : "none");
        ended = std::make_shared<bool>(false);
        asio::steady_timer canceller(io, 20ms);
        canceller.async_wait([token](auto) { token.cancel(); });
        auto cancelled = co_await watch.before(in(hour), watch_slow_value(hour, 1, ended));
        seen.push_back(!cancelled && cancelled.error() == WaitEnd::cancelled && *ended ? "cancelled" : "wrong");
        auto after = co_await watch.before(in(hour), watch_at_once(9));
        seen.push_back(!after && after.error() == WaitEnd::cancelled ? "cancelled before" : "wrong");
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "7", "1", "7", "2", "7", "3", "4", "timed out", "8", "cancelled",
                                              "cancelled before"}));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);  // never waits out an hour's limit
}

TEST(StreamWatch, APassedLimitTheWorksExceptionsAndACancellationFromOutside) {
    asio::io_context io;
    auto ended = std::make_shared<bool>(false);
    watch_run(io, [&]() -> asio::awaitable<void> {
        StreamWatch watch;
        auto passed = co_await watch.before(in(-1s), watch_slow_value(1ms, 1, ended));
        EXPECT_FALSE(passed.has_value());
        EXPECT_FALSE(*ended);  // never started
        bool thrown = false;
        try {
            (void)co_await watch.before(in(10s), watch_throws());
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
    }());
    asio::cancellation_signal outside;
    auto f = asio::co_spawn(
        io,
        [ended]() -> asio::awaitable<int> {
            StreamWatch watch;
            auto got = co_await watch.before(in(hour), watch_slow_value(hour, 1, ended));
            co_return got ? *got : -1;
        },
        asio::bind_cancellation_slot(outside.slot(), asio::use_future));
    asio::steady_timer t(io, 10ms);
    t.async_wait([&](auto) { outside.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_THROW(f.get(), boost::system::system_error);
    EXPECT_TRUE(*ended);
}

// Many streams on four threads whose reads, limits and tokens end at nearly the same moments: each
// read ends once, in one of the ways it may, and its work has ended by then.
TEST(StreamWatch, RacingEndsOnSeveralThreadsEachEndOnce) {
    asio::io_context io;
    constexpr int streams = 100;
    std::atomic<int> reads{0}, work_left{0}, failed{0};
    std::vector<std::shared_ptr<asio::steady_timer>> cancellers;
    for (int i = 0; i < streams; ++i) {
        CancellationToken token;
        auto canceller = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(i % 7));
        canceller->async_wait([token](auto) { token.cancel(); });
        cancellers.push_back(canceller);
        asio::co_spawn(
            asio::make_strand(io),
            [&, token, i]() -> asio::awaitable<void> {
                StreamWatch watch(token);
                for (int r = 0; r < 5; ++r) {
                    auto ended = std::make_shared<bool>(false);
                    auto started = std::make_shared<bool>(false);
                    auto work = [](std::chrono::milliseconds takes, std::shared_ptr<bool> ended,
                                   std::shared_ptr<bool> started) -> asio::awaitable<int> {
                        *started = true;
                        co_return co_await watch_slow_value(takes, 1, std::move(ended));
                    }(std::chrono::milliseconds((i * r) % 3), ended, started);
                    auto got = co_await watch.before(in(std::chrono::milliseconds(1 + (i + r) % 3)), std::move(work));
                    if (*started && !*ended) ++work_left;  // a read ended before its work started runs none
                    ++reads;
                    if (!got && got.error() == WaitEnd::cancelled) break;
                }
            },
            [&](std::exception_ptr e) {
                if (e) ++failed;
            });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(work_left, 0);
    EXPECT_GE(reads, streams);
}
