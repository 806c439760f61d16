#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_throttle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace corvo;
namespace sp = corvo::agent_v3::subagent::planning::stream_processor;
using Clock = sp::StreamThrottle::Clock;

namespace {

struct FakeClock {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    sp::StreamThrottle::Now reader() const {
        return [now = now] { return *now; };
    }
    void advance(int ms) const { *now += std::chrono::milliseconds(ms); }
};

sp::ThrottleSetting on() {
    sp::ThrottleSetting s;
    s.enabled = true;
    return s;
}

struct Step {
    int advance_ms;
    std::uint64_t length;
    bool emits;
};

}  // namespace

TEST(StreamThrottle, DecidesByGrowthAndTime) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"any first growth emits", {{0, 3, true}}},
        {"a first growth of one byte emits", {{0, 1, true}}},
        {"no growth before anything was sent", {{0, 0, false}}},
        {"growth 50 waits, growth 101 within the interval emits", {{0, 10, true}, {10, 60, false}, {10, 111, true}}},
        {"growth 51 once the interval has passed", {{0, 10, true}, {10, 60, false}, {90, 61, true}}},
        {"just under the interval", {{0, 10, true}, {10, 60, false}, {89, 61, false}}},
        {"an equal length keeps what accumulated", {{0, 10, true}, {1, 60, false}, {1, 60, false}, {1, 110, true}}},
        {"a shorter text restarts the count",
         {{0, 10, true}, {1, 200, true}, {1, 50, false}, {1, 149, false}, {1, 150, true}}},
        {"after an emission the count starts again", {{0, 10, true}, {1, 111, true}, {1, 161, false}, {1, 211, true}}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        sp::StreamThrottle throttle(on(), on(), on(), clock.reader());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            clock.advance(c.steps[i].advance_ms);
            EXPECT_EQ(throttle.should_emit(sp::ThrottleKind::Thought, "k", c.steps[i].length), c.steps[i].emits)
                << c.name << ", step " << i;
        }
    }
}

TEST(StreamThrottle, KeysAndKindsAreIndependent) {
    FakeClock clock;
    sp::StreamThrottle throttle(on(), on(), on(), clock.reader());
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Thought, "a", 10));
    EXPECT_FALSE(throttle.should_emit(sp::ThrottleKind::Thought, "a", 20));
    // Same key, other kinds; same kind, other key: each has its own first growth.
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Reasoning, "a", 20));
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Params, "a", 20));
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Thought, "b", 20));
    EXPECT_FALSE(throttle.should_emit(sp::ThrottleKind::Reasoning, "a", 30));
    // Back and forth between keys of one kind: each goes on from its own count.
    EXPECT_FALSE(throttle.should_emit(sp::ThrottleKind::Thought, "a", 100));
    EXPECT_FALSE(throttle.should_emit(sp::ThrottleKind::Thought, "b", 110));
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Thought, "a", 110));
    EXPECT_FALSE(throttle.should_emit(sp::ThrottleKind::Thought, "b", 119));
    EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Thought, "b", 120));
}

TEST(StreamThrottle, DisabledAlwaysEmits) {
    sp::StreamThrottle throttle(sp::ThrottleSetting{}, sp::ThrottleSetting{}, sp::ThrottleSetting{});
    for (std::uint64_t length : {10u, 11u, 11u, 3u, 0u})
        EXPECT_TRUE(throttle.should_emit(sp::ThrottleKind::Params, "k", length)) << length;
}

TEST(StreamThrottle, PlanningSettingFollowsTheModelSwitch) {
    EXPECT_FALSE(sp::planning_throttle_setting(std::nullopt).enabled);
    model::ModelExtraConfig extra;
    EXPECT_FALSE(sp::planning_throttle_setting(extra).enabled);
    extra.v3_stream_throttle_enabled = false;
    EXPECT_FALSE(sp::planning_throttle_setting(extra).enabled);
    extra.v3_stream_throttle_enabled = true;
    const sp::ThrottleSetting s = sp::planning_throttle_setting(extra);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.min_growth, 100u);
    EXPECT_EQ(s.min_interval_ms, 100u);
    EXPECT_EQ(s.first_min_growth, 5u);
    EXPECT_EQ(s.max_growth, 5000u);
}
