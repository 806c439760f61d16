#pragma once
// The core memory's A/B record, asked for under the key "core_memory": the switch, the eviction
// strategy with the hybrid strategy's weights, and the limits per scope. A missing member keeps
// its default.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvo::ide_command {

enum class EvictionStrategy { LRU, LFU, LinearDecay, ExponentialDecay, HybridHalfLife, WTinyLFU };
BOOST_DESCRIBE_ENUM(EvictionStrategy, LRU, LFU, LinearDecay, ExponentialDecay, HybridHalfLife, WTinyLFU)

// "lru", "lfu", "linear_decay", "exponential_decay", "hybrid_half_life", "w_tinylfu".
std::string_view eviction_strategy_name(EvictionStrategy strategy);

// Half-lives in days and the weights of the six terms of the hybrid score; every member is
// required (an array of the eleven values in this order is read as well).
struct HybridRetentionConfig {
    double h_f = 14.0;
    double h_n = 3.0;
    double h_r = 7.0;
    std::int32_t h_ref = 20;
    double h_u = 21.0;
    double w_c = 0.35;
    double w_f = 0.25;
    double w_n = 0.05;
    double w_r = 0.15;
    double w_u = 0.1;
    double w_v = 0.1;
    bool operator==(const HybridRetentionConfig&) const = default;
};
CORVO_JSON_RECORD(HybridRetentionConfig, (), (h_f, h_n, h_r, h_ref, h_u, w_c, w_f, w_n, w_r, w_u, w_v))

struct ABTestCoreMemory {
    bool enabled = false;
    EvictionStrategy eviction_strategy = EvictionStrategy::HybridHalfLife;
    std::optional<HybridRetentionConfig> hybrid_half_life_config = HybridRetentionConfig{};
    std::uint32_t user_scope_limit = 20;
    std::uint32_t project_scope_limit = 20;
    bool operator==(const ABTestCoreMemory&) const = default;
};
CORVO_JSON_RECORD(ABTestCoreMemory, (),
                  (enabled, eviction_strategy, hybrid_half_life_config, user_scope_limit, project_scope_limit))
inline constexpr std::string_view abtest_core_memory_members[] = {"enabled", "eviction_strategy",
                                                                  "hybrid_half_life_config", "user_scope_limit",
                                                                  "project_scope_limit"};
constexpr json::RecordOptions corvo_json_options(const ABTestCoreMemory*) {
    return {.defaulted = abtest_core_memory_members};
}

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::HybridRetentionConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ABTestCoreMemory);
