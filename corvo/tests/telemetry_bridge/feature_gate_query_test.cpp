/*
 * Checks which custom fields a feature gate query carries, and that the process shares one gate
 * cache while a cache of its own starts without answers.
 */
#include "infrastructure/feature_gate/feature_gate.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvo::feature_gate {
namespace {

TEST(FeatureGateQuery, ServiceRegionCodesScopeAndRegion) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"cn", "cn"}, {"us", "i18n"}, {"sg", "i18n"}, {"i18n", "i18n"}, {"CN", std::nullopt}, {"", std::nullopt}};
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(FeatureGateQuery().service_region(code).region_field(), expected) << code;
    // An unknown code leaves an earlier service region as it was.
    EXPECT_EQ(FeatureGateQuery().service_region("us").service_region("eu").region_field(), "i18n");
    // The second scope replaces the first and the region stays, so the map ends with one entry for
    // each key.
    auto q = FeatureGateQuery().scope("first").region("sg").scope("second");
    EXPECT_EQ(q.custom(), (std::map<std::string, std::string>{{"region", "sg"}, {"scope", "second"}}));
}

TEST(FeatureGateCache, OneProcessWideCacheThatStartsEmpty) {
    std::shared_ptr<FeatureGateCache> seen[4];
    {
        // Leaving this block destroys the jthreads, which joins them, so every slot of seen is
        // written before the comparison below.
        std::vector<std::jthread> threads;
        for (auto& s : seen) threads.emplace_back([&s] { s = feature_gate_cache(); });
    }
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    FeatureGateCache fresh;
    for (int i = 0; i < 200; ++i) {
        FeatureGateUser u;
        u.name = "gate_" + std::to_string(i);
        auto answer = fresh.get(u);
        EXPECT_FALSE(answer.value) << u.name;
    }
    // Two hundred misses must take no slot.
    EXPECT_EQ(fresh.used_slots(), 0u);
}

}  // namespace
}  // namespace corvo::feature_gate
