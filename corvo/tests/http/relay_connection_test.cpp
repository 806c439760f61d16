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
#include <string>
#include <vector>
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

    ConnectionManager manager(ConnectionSettings settings, std::shared_ptr<ConnectionObserver> observer = nullptr) {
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
            clocks, std::move(observer));
    }
};

// Writes each event as a line of text, with its time as seconds on the script's clock.
class EventLog final : public ConnectionObserver {
public:
    explicit EventLog(const Scripted& script) : script_(script) {}
    boost::asio::awaitable<void> on_event(ConnectionEvent event) override {
        using E = ConnectionEvent;
        const auto secs = [](std::chrono::nanoseconds d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
        };
        std::string line = event.is_reconnect ? "re " : "";
        if (const auto* e = std::get_if<E::AttemptStarted>(&event.kind)) line += "started " + std::to_string(e->attempt);
        if (const auto* e = std::get_if<E::AttemptFailed>(&event.kind))
            line += "failed " + std::to_string(e->attempt) + " " + e->error;
        if (const auto* e = std::get_if<E::Connected>(&event.kind))
            line += "connected " + std::to_string(e->attempts) + " " + secs(e->elapsed);
        if (const auto* e = std::get_if<E::Failed>(&event.kind))
            line += "gave up " + std::to_string(e->attempts) + " " + secs(e->elapsed);
        if (const auto* e = std::get_if<E::Reconnecting>(&event.kind)) line += "reconnecting " + e->reason;
        if (event.timestamp != script_.now) line += " (stale time)";
        lines.push_back(std::move(line));
        co_return;
    }
    std::vector<std::string> lines;

private:
    const Scripted& script_;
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

// The observer hears every attempt in order; the events carry the attempt count, the time since
// the reconnect window opened and whether the connect is a reconnect.
TEST(RelayConnection, AnObserverHearsEachAttemptInOrder) {
    Scripted script;
    auto events = std::make_shared<EventLog>(script);
    script.outcomes = {false, true};
    auto manager = script.manager(settings(true, 3), events);
    ASSERT_TRUE(run(manager.connect(std::nullopt)));
    script.now += 10s;
    script.outcomes = {false, false};
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    script.now += 300s;
    EXPECT_FALSE(run(manager.connect(std::string("lost"))));
    const std::vector<std::string> expected = {
        "started 1",
        "failed 1 WebSocket error: refused",
        "started 2",
        "connected 2 0s",
        "re reconnecting lost",
        "re started 1",
        "re failed 1 WebSocket error: refused",
        "re started 2",
        "re failed 2 WebSocket error: refused",
        "re started 3",
        "re failed 3 WebSocket error: refused",
        "re started 4",
        "re failed 4 WebSocket error: refused",
        "re gave up 4 0s",
        // The window has run out: no attempt.
        "re gave up 0 300s",
    };
    EXPECT_EQ(events->lines, expected);
}

}  // namespace
}  // namespace corvo::relay
