#pragma once
// Whether a growing text of one tool-call entry is worth another update to the IDE: the first
// growth always is, later growth once it is large enough or enough time has passed since the last
// update. One throttle serves one planning step, whose events are handled one at a time: its
// callers take turns, never call at once. Its states are never removed.

#include "domain/records/model/model_extra_config.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::subagent::planning::stream_processor {

// Which text of an entry is measured: its reasoning, its thought, or its parameters' JSON text.
enum class ThrottleKind : std::uint8_t { Reasoning = 0, Thought = 1, Params = 2 };

struct ThrottleSetting {
    std::uint64_t min_growth = 100;       // bytes since the last update, once one was sent
    std::uint64_t min_interval_ms = 100;  // after this long any growth is sent
    std::uint64_t first_min_growth = 5;   // bytes before the first update
    std::uint64_t max_growth = 5000;      // growth that is always sent
    bool enabled = false;                 // false: every call sends and nothing is recorded
    bool operator==(const ThrottleSetting&) const = default;
};

// The planning node's setting: the defaults above, on only when the task's model settings switch
// `v3_stream_throttle_enabled` on.
ThrottleSetting planning_throttle_setting(const std::optional<model::ModelExtraConfig>& model_extra);

class StreamThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` is the monotonic clock (read at its coarse resolution) unless a test hands in its own.
    StreamThrottle(ThrottleSetting reasoning, ThrottleSetting thought, ThrottleSetting params, Now now = {});
    StreamThrottle(StreamThrottle&&) noexcept;
    StreamThrottle& operator=(StreamThrottle&&) noexcept;
    ~StreamThrottle();

    // True when the update of the entry `key` whose measured text now has `length` bytes is due.
    bool should_emit(ThrottleKind kind, std::string_view key, std::uint64_t length);

private:
    struct Kinds;
    std::array<ThrottleSetting, 3> settings_;
    Now now_;
    std::unique_ptr<Kinds> kinds_;
};

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
