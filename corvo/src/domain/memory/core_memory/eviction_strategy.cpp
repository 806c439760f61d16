#include "domain/memory/core_memory/eviction_strategy.hpp"

#include <array>

namespace corvo::memory {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

double decay(std::optional<double> age_days, double half_life) {
    if (!age_days || !(half_life > 0)) return 0.0;
    return std::exp2(-*age_days / half_life);
}

std::optional<double> age_days(DateTime now, std::optional<DateTime> t) {
    if (!t) return std::nullopt;
    return static_cast<double>(age_seconds(now, *t)) / 86400.0;
}

}  // namespace

std::optional<EvictionStrategy> eviction_strategy_from_name(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(EvictionStrategy::WTinyLFU); ++i) {
        auto s = static_cast<EvictionStrategy>(i);
        if (iequals_ascii(name, ide_command::eviction_strategy_name(s))) return s;
    }
    return std::nullopt;
}

EvictionStrategy eviction_strategy_for_name(std::string_view name) {
    return eviction_strategy_from_name(name).value_or(EvictionStrategy::LRU);
}

std::string_view w_tinylfu_select_refusal() {
    return "W-TinyLFU algorithm requires stateful implementation with segment tracking, frequency estimation, and "
           "promotion/demotion mechanisms. Current stateless design cannot properly implement W-TinyLFU behavior. \n"
           "\n"
           "Reasons:\n"
           "1. Segment membership (Window/Probation/Protected) must persist across operations\n"
           "2. Dynamic promotion/demotion requires state transitions\n"
           "3. Global frequency estimation needs persistent data structures\n"
           "4. Access pattern history cannot be captured from static hit_count values\n"
           "5. Admission control requires comparing against existing segment members\n"
           "\n"
           "Please use other eviction strategies like LRU, LFU, LinearDecay, or ExponentialDecay that are compatible "
           "with the current stateless design.";
}

std::string_view w_tinylfu_sort_refusal() {
    return "W-TinyLFU algorithm requires stateful implementation with segment tracking, frequency estimation, and "
           "promotion/demotion mechanisms. Current stateless design cannot properly implement W-TinyLFU sorting "
           "behavior. \n"
           "\n"
           "Reasons:\n"
           "1. Priority calculation requires persistent segment membership information\n"
           "2. Sorting logic depends on dynamic promotion/demotion state\n"
           "3. Global frequency estimation needs persistent data structures\n"
           "4. Access pattern history cannot be captured from static hit_count values\n"
           "5. Priority comparison requires segment-specific logic\n"
           "\n"
           "Please use other eviction strategies like LRU, LFU, LinearDecay, or ExponentialDecay that are compatible "
           "with the current stateless design.";
}

std::int64_t age_seconds(DateTime now, DateTime t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
    return secs < 0 ? 0 : secs;
}

double linear_decay_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                          DateTime now) {
    const auto age = static_cast<double>(age_seconds(now, last_used_at.value_or(created_at)));
    return static_cast<double>(hit_count) / (age * 0.001 + 1.0);
}

double exponential_decay_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                               DateTime now) {
    const auto age = static_cast<double>(age_seconds(now, last_used_at.value_or(created_at)));
    return std::exp(age * -0.001) * static_cast<double>(hit_count);
}

double hybrid_retention_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                              DateTime updated_at, CoreMemoryCategory category, CoreMemoryVia via,
                              const HybridRetentionConfig& c, DateTime now) {
    const double recency = decay(age_days(now, last_used_at), c.h_r);
    const double update = decay(age_days(now, updated_at), c.h_u);
    const double newness = decay(age_days(now, created_at), c.h_n);
    const double ref = std::log2(static_cast<double>(c.h_ref) + 1.0);
    const double frequency =
        ref > 0 ? std::log2(static_cast<double>(std::max(hit_count, 0)) + 1.0) / ref : 0.0;
    const double frequency_decay = decay(age_days(now, last_used_at), c.h_f);
    double category_factor = 0.5;
    if (category == CoreMemoryCategory::knowledge) category_factor = 0.7;
    if (category == CoreMemoryCategory::rule) category_factor = 1.0;
    const double via_factor = via == CoreMemoryVia::request ? 1.0 : 0.85;
    double s = via_factor * c.w_v + category_factor * c.w_c;
    s = frequency * frequency_decay * c.w_f + s;
    s = recency * c.w_r + s;
    s = update * c.w_u + s;
    s = newness * c.w_n + s;
    return s;
}

}  // namespace corvo::memory
