#pragma once
// The sqliteOptimization section of the dynamic configuration: SQLite settings per platform. The
// document holds it, and the database layer's tuning reads it as it stands, so it is kept apart
// from the rest of the document.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>

namespace corvo::dynamic_config {

// Wire names as the members are spelled.
struct SqliteOptimizationPlatformParams {
    std::optional<bool> enable;
    std::optional<std::int64_t> cache_size;
    std::optional<std::uint64_t> mmap_size;
    std::optional<std::int64_t> wal_autocheckpoint;
    std::optional<bool> enable_temp_store;
    std::optional<double> memory_threshold_gb;
};
CORVO_JSON_RECORD(SqliteOptimizationPlatformParams, (),
                  (enable, cache_size, mmap_size, wal_autocheckpoint, enable_temp_store, memory_threshold_gb))

struct SqliteOptimizationPlatformConfig {
    std::optional<SqliteOptimizationPlatformParams> mac;
    std::optional<SqliteOptimizationPlatformParams> windows;
};
CORVO_JSON_RECORD(SqliteOptimizationPlatformConfig, (), (mac, windows))

}  // namespace corvo::dynamic_config

CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::SqliteOptimizationPlatformParams);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::SqliteOptimizationPlatformConfig);
