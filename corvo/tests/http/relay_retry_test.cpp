// The relay tunnel's retry policy over fake clocks: the delay table, the jitter, the cap, the
// penalty for rapid failures, and the retry loop's attempts and reset.
#include "infrastructure/relay_tunnel/retry_policy.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvo::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvo::test_support::run;

RetrySettings agent_settings(double jitter) {
    RetrySettings s;
    s.backoff_multiplier = 1.5;
    s.max_retry_attempts = 10;
    s.jitter_factor = jitter;
    return s;
}

RetryClocks fixed_wall(std::int64_t ns) {
    RetryClocks c;
    c.wall_ns = [ns] { return ns; };
    return c;
}

TEST(RelayRetry, TheDelayTable) {
    const RetryPolicy exact(agent_settings(0), fixed_wall(0));
    const std::int64_t table[] = {1000, 1000, 1500, 2250, 3375, 5062, 7593, 11390, 17085, 25628};
    for (std::uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exact.backoff_delay(i), std::chrono::milliseconds(table[i]));
    }
    EXPECT_EQ(exact.backoff_delay(30), 30s);  // the cap, exactly without jitter

    // The first retry is exact whatever the jitter; later ones move by up to ±5 %.
    const RetryPolicy high(agent_settings(0.1), fixed_wall(999));
    const RetryPolicy low(agent_settings(0.1), fixed_wall(1000));
    const RetryPolicy before_epoch(agent_settings(0.1), fixed_wall(-7));
    EXPECT_EQ(high.backoff_delay(0), 1s);
    EXPECT_EQ(high.backoff_delay(1), 1049ms);
    EXPECT_EQ(low.backoff_delay(1), 950ms);
    EXPECT_EQ(before_epoch.backoff_delay(1), 950ms);
    EXPECT_EQ(high.backoff_delay(30), 31497ms);  // the jitter comes after the cap
}

TEST(RelayRetry, RapidFailuresEarnAGrowingPenalty) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    RetryClocks clocks;
    clocks.now = [now] { return *now; };
    RetryPolicy policy(agent_settings(0), clocks);
    EXPECT_EQ(policy.rapid_retry_penalty(), 0s);  // the first check only notes the time
    const std::chrono::seconds penalties[] = {0s, 0s, 0s, 2s, 4s, 8s, 16s, 32s, 64s, 64s};
    for (auto expected : penalties) {
        *now += 1s;
        EXPECT_EQ(policy.rapid_retry_penalty(), expected);
    }
    *now += 5s;  // not within the window: counting starts again
    EXPECT_EQ(policy.rapid_retry_penalty(), 0s);
    EXPECT_EQ(policy.state().rapid_retry_count, 0u);
    RetrySettings steep = agent_settings(0);
    steep.rapid_retry_backoff_base = 100;
    RetryPolicy capped(steep, clocks);
    for (int i = 0; i < 5; ++i) capped.rapid_retry_penalty();
    EXPECT_EQ(capped.rapid_retry_penalty(), 64s);
}

TEST(RelayRetry, TheLoopRetriesUpToTheLimitAndResetsOnSuccess) {
    auto slept = std::make_shared<std::vector<std::chrono::nanoseconds>>();
    RetryClocks clocks = fixed_wall(0);
    clocks.sleep = [slept](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        slept->push_back(d);
        co_return;
    };
    RetrySettings settings = agent_settings(0);
    settings.max_retry_attempts = 2;
    RetryPolicy policy(settings, clocks);
    int calls = 0;
    auto failing = [&calls]() -> asio::awaitable<std::expected<int, std::string>> {
        ++calls;
        co_return std::unexpected(std::string("refused"));
    };
    auto text = [](const std::string& e) { return e; };
    auto result = run(retry_with_backoff<int, std::string>(policy, failing, text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "refused");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(*slept, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
    EXPECT_EQ(policy.state().total_delay, 2s);
    // Not reset by the failure: the next connect gives up after one attempt, without a pause.
    calls = 0;
    EXPECT_FALSE(run(retry_with_backoff<int, std::string>(policy, failing, text)));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slept->size(), 2u);

    RetryPolicy fresh(settings, clocks);
    int tries = 0;
    auto third_time = [&tries]() -> asio::awaitable<std::expected<int, std::string>> {
        if (++tries < 3) co_return std::unexpected(std::string("no"));
        co_return 7;
    };
    EXPECT_EQ(run(retry_with_backoff<int, std::string>(fresh, third_time, text)), 7);
    EXPECT_EQ(fresh.state().retry_count, 0u);
    EXPECT_EQ(fresh.state().total_delay, 0ns);

    settings.max_retry_attempts = 0;
    RetryPolicy once(settings, clocks);
    calls = 0;
    EXPECT_FALSE(run(retry_with_backoff<int, std::string>(once, failing, text)));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvo::relay
