#pragma once
// The relay's pings judged: counted pings and pongs with their times, and the tests by which a
// tunnel's heartbeat is overdue or stale. Times come from the caller (steady clock in the tunnel).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvo::relay {

struct HeartbeatConfig {
    std::uint64_t heartbeat_interval_ms = 45000;  // the check runs every half of it
    std::uint64_t heartbeat_timeout_ms = 90000;
    std::uint32_t max_missed_heartbeats = 3;
    bool heartbeat_enabled = true;
};

struct HeartbeatState {
    using Time = std::chrono::steady_clock::time_point;
    std::optional<Time> last_ping_at;
    std::optional<Time> last_pong_at;
    std::uint64_t ping_count = 0;
    std::uint64_t pong_count = 0;
    bool healthy = true;

    void record_ping(Time now) {
        last_ping_at = now;
        ++ping_count;
    }
    void record_pong(Time now) {
        last_pong_at = now;
        ++pong_count;
        healthy = true;
    }
    std::uint64_t missed() const { return ping_count > pong_count ? ping_count - pong_count : 0; }
    std::chrono::nanoseconds since_last_ping(Time now) const {
        return last_ping_at ? std::chrono::nanoseconds(now - *last_ping_at) : std::chrono::nanoseconds(0);
    }
};

bool is_heartbeat_timed_out(std::optional<HeartbeatState::Time> last_ping_at, std::uint64_t heartbeat_timeout_ms,
                            bool heartbeat_enabled, HeartbeatState::Time now);
bool is_heartbeat_stale(const HeartbeatState& state, const HeartbeatConfig& config, HeartbeatState::Time now);

// Why the periodic check fails, or nothing when the heartbeat is fine; with its warning line.
struct HeartbeatFailure {
    std::string reason;
    std::string warning;  // "Heartbeat check failed - triggering reconnection: ..."
};
std::optional<HeartbeatFailure> heartbeat_failure(const HeartbeatState& state, const HeartbeatConfig& config,
                                                  HeartbeatState::Time now);

}  // namespace corvo::relay
