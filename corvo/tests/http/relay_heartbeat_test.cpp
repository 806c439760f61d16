// The heartbeat's judgement over a fake clock: time-outs, missed pongs, an unhealthy mark.
#include "infrastructure/relay_tunnel/heartbeat.hpp"

#include <gtest/gtest.h>

namespace corvo::relay {
namespace {

using namespace std::chrono_literals;
using Time = HeartbeatState::Time;

TEST(RelayHeartbeat, StalenessAndTheChecksReason) {
    const Time t0{};
    struct Case {
        const char* name;
        HeartbeatState state;
        HeartbeatConfig config;
        std::chrono::nanoseconds later;
        std::optional<std::string> warning;
    };
    HeartbeatState pinged;
    pinged.record_ping(t0);
    pinged.record_pong(t0);
    HeartbeatState unanswered;  // one ping with undecodable params
    unanswered.record_ping(t0);
    unanswered.healthy = false;
    HeartbeatState six_three;
    for (int i = 0; i < 6; ++i) six_three.record_ping(t0);
    for (int i = 0; i < 3; ++i) six_three.record_pong(t0);
    HeartbeatConfig off;
    off.heartbeat_enabled = false;
    const Case cases[] = {
        {"never pinged", HeartbeatState{}, {}, 1000s, std::nullopt},
        {"exactly the time-out", pinged, {}, 90000ms, std::nullopt},
        {"just past it", pinged, {}, 90001ms,
         "Heartbeat check failed - triggering reconnection: Heartbeat timeout detected (last ping: 90.001s ago) "
         "(success_rate: 100.00%, missed: 0)"},
        {"unhealthy", unanswered, {}, 1s,
         "Heartbeat check failed - triggering reconnection: Connection marked as unhealthy (success_rate: 0.00%, missed: 1)"},
        {"missed", six_three, {}, 1s,
         "Heartbeat check failed - triggering reconnection: Too many missed heartbeats (3/3) (success_rate: 50.00%, missed: 3)"},
        {"switched off", six_three, off, 1000s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = heartbeat_failure(c.state, c.config, t0 + c.later);
        EXPECT_EQ(is_heartbeat_stale(c.state, c.config, t0 + c.later), c.warning.has_value());
        if (c.warning) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->warning, *c.warning);
        } else {
            EXPECT_FALSE(failure);
        }
    }
    EXPECT_EQ(HeartbeatState{}.since_last_ping(t0 + 5s), 0ns);
}

}  // namespace
}  // namespace corvo::relay
