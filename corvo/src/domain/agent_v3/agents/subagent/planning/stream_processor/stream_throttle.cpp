#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_throttle.hpp"

#include <ctime>
#include <functional>
#include <unordered_map>

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace {

struct ThrottleState {
    ThrottleSetting setting;
    std::uint64_t last_length = 0;
    std::uint64_t accumulated = 0;
    bool emitted_once = false;
    std::optional<StreamThrottle::Clock::time_point> last_emit;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using KindStates = std::unordered_map<std::string, ThrottleState, KeyHash, std::equal_to<>>;

// The monotonic clock (steady_clock's) at the resolution of the kernel's tick, a few
// milliseconds: far finer than the interval, and several times cheaper to read than the precise
// clock, which every text event would otherwise read.
StreamThrottle::Clock::time_point coarse_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return StreamThrottle::Clock::time_point(std::chrono::duration_cast<StreamThrottle::Clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace

// The states of one kind, and the one looked up last: a growing text asks for the same key time
// after time. States are never removed, so that pointer stays valid.
struct StreamThrottle::Kinds {
    struct Kind {
        KindStates states;
        std::string last_key;
        ThrottleState* last = nullptr;
    };
    std::array<Kind, 3> kinds;
};

ThrottleSetting planning_throttle_setting(const std::optional<model::ModelExtraConfig>& model_extra) {
    ThrottleSetting setting;
    setting.enabled = model_extra && model_extra->v3_stream_throttle_enabled.value_or(false);
    return setting;
}

StreamThrottle::StreamThrottle(ThrottleSetting reasoning, ThrottleSetting thought, ThrottleSetting params, Now now)
    : settings_{reasoning, thought, params},
      now_(std::move(now)),
      kinds_(std::make_unique<Kinds>()) {}

StreamThrottle::StreamThrottle(StreamThrottle&&) noexcept = default;
StreamThrottle& StreamThrottle::operator=(StreamThrottle&&) noexcept = default;
StreamThrottle::~StreamThrottle() = default;

namespace {

// The state of `key`, made when there is none; kept as the one looked up last. Out of the common
// path: a growing text asks for the same key time after time.
template <class Kind>
[[gnu::noinline]] ThrottleState& look_up(Kind& of_kind, const ThrottleSetting& setting, std::string_view key) {
    auto it = of_kind.states.find(key);
    if (it == of_kind.states.end()) {
        ThrottleState fresh;
        fresh.setting = setting;
        it = of_kind.states.emplace(std::string(key), fresh).first;
    }
    of_kind.last_key.assign(key);
    of_kind.last = &it->second;
    return it->second;
}

}  // namespace

bool StreamThrottle::should_emit(ThrottleKind kind, std::string_view key, std::uint64_t length) {
    const auto index = static_cast<std::size_t>(kind);
    Kinds::Kind& of_kind = kinds_->kinds[index];
    ThrottleState& state =
        of_kind.last && of_kind.last_key == key ? *of_kind.last : look_up(of_kind, settings_[index], key);
    if (!state.setting.enabled) return true;

    const std::uint64_t previous = state.last_length;
    state.last_length = length;
    if (length <= previous) {
        if (length < previous) state.accumulated = 0;
        return false;
    }
    state.accumulated += length - previous;

    // Past this point the clock is read once, whatever decides: the growth alone, or the time.
    const ThrottleSetting& s = state.setting;
    const Clock::time_point now = now_ ? now_() : coarse_now();
    if (state.last_emit) {
        const std::uint64_t threshold = state.emitted_once ? s.min_growth : s.first_min_growth;
        if (state.accumulated < s.max_growth && state.accumulated < threshold &&
            now - *state.last_emit < std::chrono::milliseconds(s.min_interval_ms))
            return false;
    }
    state.accumulated = 0;
    state.emitted_once = true;
    state.last_emit = now;
    return true;
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
