#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_throttle.hpp"

#include <functional>
#include <mutex>
#include <random>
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

// A key looked up with its hash taken once, for the shard and the map alike.
struct HashedKey {
    std::string_view text;
    std::size_t hash;
    friend bool operator==(const HashedKey& a, const std::string& b) { return a.text == b; }
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const std::string& key) const { return std::hash<std::string_view>{}(key); }
    std::size_t operator()(const HashedKey& key) const { return key.hash; }
};

using KindStates = std::unordered_map<std::string, ThrottleState, KeyHash, std::equal_to<>>;

constexpr std::size_t shard_count = 16;

}  // namespace

struct StreamThrottle::Shards {
    struct Shard {
        std::mutex mutex;
        std::array<KindStates, 3> states;  // by kind
    };
    std::array<Shard, shard_count> shards;
    std::size_t seed = std::random_device{}();

    Shard& shard_for(std::size_t key_hash) {
        std::size_t h = key_hash ^ seed;
        h ^= h >> 17;
        return shards[h % shard_count];
    }
};

ThrottleSetting planning_throttle_setting(const std::optional<model::ModelExtraConfig>& model_extra) {
    ThrottleSetting setting;
    setting.enabled = model_extra && model_extra->v3_stream_throttle_enabled.value_or(false);
    return setting;
}

StreamThrottle::StreamThrottle(ThrottleSetting reasoning, ThrottleSetting thought, ThrottleSetting params, Now now)
    : settings_{reasoning, thought, params},
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      shards_(std::make_unique<Shards>()) {}

StreamThrottle::StreamThrottle(StreamThrottle&&) noexcept = default;
StreamThrottle& StreamThrottle::operator=(StreamThrottle&&) noexcept = default;
StreamThrottle::~StreamThrottle() = default;

bool StreamThrottle::should_emit(ThrottleKind kind, std::string_view key, std::uint64_t length) {
    const auto index = static_cast<std::size_t>(kind);
    const HashedKey hashed{key, std::hash<std::string_view>{}(key)};
    auto& shard = shards_->shard_for(hashed.hash);
    std::lock_guard lock(shard.mutex);
    KindStates& states = shard.states[index];
    auto it = states.find(hashed);
    if (it == states.end()) {
        ThrottleState fresh;
        fresh.setting = settings_[index];
        it = states.emplace(std::string(key), fresh).first;
    }
    ThrottleState& state = it->second;
    if (!state.setting.enabled) return true;

    const std::uint64_t previous = state.last_length;
    if (length >= previous) state.accumulated += length - previous;
    else state.accumulated = 0;
    state.last_length = length;
    if (length <= previous) return false;

    const ThrottleSetting& s = state.setting;
    const std::uint64_t threshold = state.emitted_once ? s.min_growth : s.first_min_growth;
    const Clock::time_point now = now_();
    bool emit = false;
    if (!state.last_emit) {
        emit = state.accumulated >= s.max_growth || state.accumulated > 0 || threshold == 0;
    } else {
        const auto interval = std::chrono::milliseconds(s.min_interval_ms);
        emit = state.accumulated >= s.max_growth || state.accumulated >= threshold ||
               (state.accumulated > 0 && now - *state.last_emit >= interval);
    }
    if (!emit) return false;
    state.accumulated = 0;
    state.emitted_once = true;
    state.last_emit = now;
    return true;
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
