// The codec of the core memory's A/B record, compiled once here.
#include "infrastructure/adapter/ide_command/abtest_core_memory.hpp"

#include <array>
#include <cstddef>

namespace corvo::ide_command {

std::string_view eviction_strategy_name(EvictionStrategy strategy) {
    static constexpr std::array<std::string_view, 6> names = {"lru",          "lfu",
                                                              "linear_decay", "exponential_decay",
                                                              "hybrid_half_life", "w_tinylfu"};
    return names[static_cast<std::size_t>(strategy)];
}

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::HybridRetentionConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ABTestCoreMemory);
