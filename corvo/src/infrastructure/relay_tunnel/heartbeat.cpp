#include "infrastructure/relay_tunnel/heartbeat.hpp"

#include "corvo/base/duration_text.hpp"

#include <fmt/format.h>

namespace corvo::relay {

bool is_heartbeat_timed_out(std::optional<HeartbeatState::Time> last_ping_at, std::uint64_t heartbeat_timeout_ms,
                            bool heartbeat_enabled, HeartbeatState::Time now) {
    if (!heartbeat_enabled || !last_ping_at) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_ping_at).count();
    return elapsed > 0 && static_cast<std::uint64_t>(elapsed) > heartbeat_timeout_ms;
}

bool is_heartbeat_stale(const HeartbeatState& state, const HeartbeatConfig& config, HeartbeatState::Time now) {
    if (!config.heartbeat_enabled) return false;
    if (!state.healthy) return true;
    if (is_heartbeat_timed_out(state.last_ping_at, config.heartbeat_timeout_ms, true, now)) return true;
    return state.missed() >= config.max_missed_heartbeats;
}

std::optional<HeartbeatFailure> heartbeat_failure(const HeartbeatState& state, const HeartbeatConfig& config,
                                                  HeartbeatState::Time now) {
    const bool timed_out = is_heartbeat_timed_out(state.last_ping_at, config.heartbeat_timeout_ms,
                                                  config.heartbeat_enabled, now);
    if (!is_heartbeat_stale(state, config, now)) return std::nullopt;
    const std::uint64_t missed = state.missed();
    std::string reason;
    if (!state.healthy) reason = "Connection marked as unhealthy";
    else if (timed_out)
        reason = "Heartbeat timeout detected (last ping: " + base::duration_text(state.since_last_ping(now)) + " ago)";
    else if (missed >= config.max_missed_heartbeats)
        reason = fmt::format("Too many missed heartbeats ({}/{})", missed, config.max_missed_heartbeats);
    else reason = "Unknown heartbeat issue";
    const double rate = state.ping_count == 0 ? 1.0 : static_cast<double>(state.pong_count) / static_cast<double>(state.ping_count);
    std::string warning = fmt::format("Heartbeat check failed - triggering reconnection: {} (success_rate: {:.2f}%, missed: {})",
                                      reason, rate * 100.0, missed);
    return HeartbeatFailure{std::move(reason), std::move(warning)};
}

}  // namespace corvo::relay
