// The relay tunnel's connection manager over a fake clock and a scripted opener: the one-shot
// policy, the refusal without reconnection, the reconnect window, the stability reset and the
// lines it logs.
#include "infrastructure/relay_tunnel/connection_manager.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/runtime.hpp"
#include "support.hpp"
#include "../support/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace corvo::relay {
namespace {

using namespace std::chrono_literals;
using corvo::test_support::run;

class IdleSocket final : public Socket {
public:
    IdleSocket() : Socket(base::task_runtime().executor()) {}
    boost::asio::awaitable<boost::system::error_code> write(std::string) override { co_return boost::system::error_code(); }
    boost::asio::awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
    boost::asio::awaitable<void> close(std::string) override { co_return; }
    void drop() override {}
};

// Attempts answer from a script (true: connected), failing once it runs out; the clock moves
// only when the test moves it, and a retry's pause costs nothing.
struct Scripted {
    std::deque<bool> outcomes;
    int attempts = 0;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};

    ConnectionManager manager(ConnectionSettings settings) {
        RetryClocks clocks;
        clocks.now = [this] { return now; };
        clocks.wall_ns = [] { return std::int64_t{0}; };
        clocks.sleep = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; };
        return ConnectionManager(
            std::move(settings),
            [this]() -> boost::asio::awaitable<SocketResult> {
                ++attempts;
                const bool ok = !outcomes.empty() && outcomes.front();
                if (!outcomes.empty()) outcomes.pop_front();
                if (ok) co_return std::make_shared<IdleSocket>();
                co_return std::unexpected(std::string("WebSocket error: refused"));
            },
            clocks);
    }
};

ConnectionSettings settings(bool reconnect_enabled, std::uint32_t retries) {
    ConnectionSettings s;
    s.reconnect_enabled = reconnect_enabled;
    s.retry.max_retry_attempts = retries;
    return s;
}

TEST(RelayConnection, WithoutReconnectionTheInitialConnectIsOneShotAndReconnectsAreRefused) {
    http_test::LogCapture logs;
    Scripted script;
    auto manager = script.manager(settings(false, 5));
    auto first = run(manager.connect(std::nullopt));
    ASSERT_FALSE(first);
    EXPECT_EQ(script.attempts, 2);  // one attempt and one retry, whatever the settings say
    EXPECT_EQ(manager.state(), ConnectionState::Failed);
    EXPECT_TRUE(logs.contains("WebSocket initial connection attempt 2 failed: WebSocket error: refused"));
    EXPECT_TRUE(logs.contains("All connection attempts failed after 2 attempts in 0ns: WebSocket error: refused"));

    auto refused = run(manager.connect(std::string("WebSocket connection closed")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TunnelError::of(TunnelError::Kind::ReconnectionDisabled).text());
    EXPECT_EQ(script.attempts, 2);

    // The fallback's recovery goes ahead, one-shot as well.
    script.outcomes = {false, true};
    auto recovered = run(manager.connect(std::string(fallback_recovery_reason)));
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(script.attempts, 4);
    EXPECT_EQ(manager.state(), ConnectionState::Connected);
    EXPECT_TRUE(logs.contains("WebSocket reconnection attempt 2 succeeded"));
}

TEST(RelayConnection, ARunOfFailedReconnectsEndsAtTheWindowAndASuccessClosesIt) {
    http_test::LogCapture logs;
    Scripted script;
    script.outcomes = {true};
    auto manager = script.manager(settings(true, 1));
    ASSERT_TRUE(run(manager.connect(std::nullopt)));
    // Failures within the stability threshold of the last success: the window opens at the first.
    script.now += 10s;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    script.now += 30s;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    script.now += 300s;
    const int before = script.attempts;
    auto timed_out = run(manager.connect(std::string("lost")));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), TunnelError::of(TunnelError::Kind::ConnectionTimeout).text());
    EXPECT_EQ(script.attempts, before);
    EXPECT_EQ(manager.state(), ConnectionState::Failed);
    EXPECT_TRUE(logs.contains("Maximum reconnect time exceeded: 330s >= 300s")) << logs.text();
    // The recovery skips the window; its success closes it.
    script.outcomes = {true};
    ASSERT_TRUE(run(manager.connect(std::string(fallback_recovery_reason))));
    script.outcomes = {true};
    script.now += 1s;
    EXPECT_TRUE(run(manager.connect(std::string("lost"))));
}

TEST(RelayConnection, AStableConnectionForgetsTheFailuresBeforeIt) {
    http_test::LogCapture logs;
    Scripted script;
    script.outcomes = {true};
    auto manager = script.manager(settings(true, 1));
    ASSERT_TRUE(run(manager.connect(std::nullopt)));
    script.now += 10s;
    int before = script.attempts;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    EXPECT_EQ(script.attempts - before, 2);
    // Soon after: the retries are spent, one attempt only.
    script.now += 10s;
    before = script.attempts;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    EXPECT_EQ(script.attempts - before, 1);
    // A minute after the last success the retry state and the window start afresh.
    script.now += 45s;
    before = script.attempts;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    EXPECT_EQ(script.attempts - before, 2);
    EXPECT_TRUE(logs.contains("Connection has been stable for 65s, resetting retry state")) << logs.text();
}

}  // namespace
}  // namespace corvo::relay
