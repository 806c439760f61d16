#pragma once
// The six eviction strategies: an order of a scope's memories from least to most worth keeping,
// used to list a scope (most valuable first) and to choose the memories that do not fit under a
// limit (least valuable first). W-TinyLFU needs state between calls that this design does not keep,
// so it refuses both operations with an error.

#include "domain/memory/core_memory/core_memory_records.hpp"
#include "infrastructure/adapter/ide_command/abtest_core_memory.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::memory {

using ide_command::EvictionStrategy;
using ide_command::HybridRetentionConfig;

// A record the strategies can rank: entities and eviction candidates alike.
template <class R>
concept RetentionRecord = requires(const R& r) {
    { r.hit_count } -> std::convertible_to<std::int32_t>;
    { r.last_used_at } -> std::convertible_to<std::optional<DateTime>>;
    { r.created_at } -> std::convertible_to<DateTime>;
    { r.updated_at } -> std::convertible_to<DateTime>;
    { r.category } -> std::convertible_to<CoreMemoryCategory>;
    { r.via } -> std::convertible_to<CoreMemoryVia>;
};

// Names compare ignoring ASCII case; none for a name that is no strategy's.
std::optional<EvictionStrategy> eviction_strategy_from_name(std::string_view name);
// The strategy of a name, LRU for any other name.
EvictionStrategy eviction_strategy_for_name(std::string_view name);

// The refusals of W-TinyLFU.
std::string_view w_tinylfu_select_refusal();
std::string_view w_tinylfu_sort_refusal();

// The hybrid strategy's weights for the request's user; a failed fetch is logged, the defaults apply.
using HybridConfigLoader = std::function<boost::asio::awaitable<HybridRetentionConfig>(const chat::AgentContext&)>;

template <class R>
using StrategyResult = std::expected<std::vector<R>, std::string>;

// Whole seconds from t to now, 0 when t is later.
std::int64_t age_seconds(DateTime now, DateTime t);
double linear_decay_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                          DateTime now);
double exponential_decay_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                               DateTime now);
double hybrid_retention_score(std::int32_t hit_count, std::optional<DateTime> last_used_at, DateTime created_at,
                              DateTime updated_at, CoreMemoryCategory category, CoreMemoryVia via,
                              const HybridRetentionConfig& config, DateTime now);

namespace detail {

template <RetentionRecord R>
double score_of(EvictionStrategy s, const R& r, DateTime now, const HybridRetentionConfig& config) {
    switch (s) {
        case EvictionStrategy::LinearDecay: return linear_decay_score(r.hit_count, r.last_used_at, r.created_at, now);
        case EvictionStrategy::ExponentialDecay:
            return exponential_decay_score(r.hit_count, r.last_used_at, r.created_at, now);
        default:
            return hybrid_retention_score(r.hit_count, r.last_used_at, r.created_at, r.updated_at, r.category, r.via,
                                          config, now);
    }
}

// -1, 0, 1: a before b in the ascending order (least valuable first).
template <RetentionRecord R>
int compare_plain(EvictionStrategy s, const R& a, const R& b) {
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (s == EvictionStrategy::LRU) {
        if (!a.last_used_at && b.last_used_at) return -1;
        if (a.last_used_at && !b.last_used_at) return 1;
        if (!a.last_used_at) return cmp(a.created_at, b.created_at);
        return cmp(*a.last_used_at, *b.last_used_at);
    }
    if (int c = cmp(a.hit_count, b.hit_count)) return c;
    return cmp(a.created_at, b.created_at);
}

inline int compare_scores(double sa, DateTime ca, double sb, DateTime cb) {
    if (sa < sb) return -1;
    if (sb < sa) return 1;
    return ca < cb ? -1 : (cb < ca ? 1 : 0);  // equal or not comparable
}

// Stable sort in the ascending order, or the descending one (both keys reversed).
template <RetentionRecord R>
void rank(EvictionStrategy s, std::vector<R>& records, DateTime now, const HybridRetentionConfig& config,
          bool descending) {
    const int sign = descending ? -1 : 1;
    if (s == EvictionStrategy::LRU || s == EvictionStrategy::LFU) {
        std::stable_sort(records.begin(), records.end(),
                         [&](const R& a, const R& b) { return sign * compare_plain(s, a, b) < 0; });
        return;
    }
    std::vector<std::pair<double, R>> scored;
    scored.reserve(records.size());
    for (auto& r : records) {
        double score = score_of(s, r, now, config);
        scored.emplace_back(score, std::move(r));
    }
    std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
        return sign * compare_scores(a.first, a.second.created_at, b.first, b.second.created_at) < 0;
    });
    for (std::size_t i = 0; i < scored.size(); ++i) records[i] = std::move(scored[i].second);
}

}  // namespace detail

// The records that do not fit under `limit`, least valuable first.
template <RetentionRecord R>
boost::asio::awaitable<StrategyResult<R>> select_eviction_candidates(EvictionStrategy s, std::vector<R> records,
                                                                     chat::AgentContext context, std::size_t limit,
                                                                     HybridConfigLoader hybrid) {
    if (s == EvictionStrategy::WTinyLFU) co_return std::unexpected(std::string(w_tinylfu_select_refusal()));
    if (records.size() <= limit) co_return std::vector<R>{};
    const DateTime now = utc_now();
    HybridRetentionConfig config;
    if (s == EvictionStrategy::HybridHalfLife && hybrid) config = co_await hybrid(context);
    detail::rank(s, records, now, config, false);
    records.resize(records.size() - limit);
    co_return std::move(records);
}

// All records, most valuable first.
template <RetentionRecord R>
boost::asio::awaitable<StrategyResult<R>> sort_by_priority(EvictionStrategy s, std::vector<R> records,
                                                           chat::AgentContext context, HybridConfigLoader hybrid) {
    if (s == EvictionStrategy::WTinyLFU) co_return std::unexpected(std::string(w_tinylfu_sort_refusal()));
    if (records.empty()) co_return std::move(records);
    const DateTime now = utc_now();
    HybridRetentionConfig config;
    if (s == EvictionStrategy::HybridHalfLife && hybrid) config = co_await hybrid(context);
    detail::rank(s, records, now, config, true);
    co_return std::move(records);
}

}  // namespace corvo::memory
