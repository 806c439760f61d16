#pragma once
// SQLite tuning from the IDE's dynamic configuration (section sqliteOptimization), decided once
// per process and applied to every pooled connection.

#include "infrastructure/dal/sqlite.hpp"
#include "infrastructure/dynamic_config/sqlite_optimization.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvo::dal {

namespace asio = boost::asio;

// The configuration's own records of the section, read as they stand.
using dynamic_config::SqliteOptimizationPlatformConfig;
using dynamic_config::SqliteOptimizationPlatformParams;

// The caller's access to the dynamic configuration: the sqliteOptimization section (absent when
// the IDE gives none) or the fetch error's text.
using SqliteOptimizationFetch =
    std::function<asio::awaitable<std::expected<std::optional<SqliteOptimizationPlatformConfig>, std::string>>()>;

// Stands in for the dynamic configuration until it reaches the library: no section.
SqliteOptimizationFetch default_sqlite_optimization_fetch();

asio::awaitable<std::optional<SqliteOptimizationPlatformParams>> get_sqlite_optimization_config(
    SqliteOptimizationFetch fetch);

class AgentDbConnection;

// Runs the configured statements on `db` (its write connection) once per process; true when it
// ran them to the end. `db` must outlive the call.
asio::awaitable<bool> apply_database_optimizations(AgentDbConnection db, SqliteOptimizationFetch fetch);

// The settings every connection takes, and their application to one connection (run before each
// hand-out; `applied` remembers what this connection already has).
struct ConnectionTuning {
    std::int64_t cache_size = 0;
    std::uint64_t mmap_size = 0;
    std::int64_t wal_autocheckpoint = 0;
    bool temp_store_memory = false;
};
void set_connection_tuning(const ConnectionTuning& tuning);
SqlResult<void> apply_connection_tuning(Connection& conn, std::uint64_t& applied);

// Total physical memory in bytes.
std::uint64_t total_physical_memory();

}  // namespace corvo::dal
