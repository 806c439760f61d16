#include "infrastructure/dal/sqlite_tuning.hpp"

#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace corvo::dal {
namespace {

std::mutex db_optimization_mutex;
std::optional<bool> db_optimization_state;

std::unique_lock<std::mutex> lock_db_optimization_state() { return std::unique_lock(db_optimization_mutex); }

std::mutex tuning_mutex;
ConnectionTuning current_tuning;
std::atomic<std::uint64_t> tuning_version{0};

std::string outcome_text(const SqlResult<ExecResult>& r) {
    if (r) return fmt::format("Ok(ExecResult {{ rows_affected: {}, last_insert_id: {} }})", r->rows_affected, r->last_insert_id);
    return fmt::format("Err({})", r.error().display());
}

asio::awaitable<void> run_tuning_statement(AgentDbConnection db, std::string applied_line, std::string sql,
                                           std::string result_prefix) {
    CORVO_LOG_INFO("{}", applied_line);
    auto result = co_await db.execute_sql(std::move(sql));
    CORVO_LOG_INFO("{}{}", result_prefix, outcome_text(result));
}

}  // namespace

SqliteOptimizationFetch default_sqlite_optimization_fetch() {
    return []() -> asio::awaitable<std::expected<std::optional<SqliteOptimizationPlatformConfig>, std::string>> {
        co_return std::optional<SqliteOptimizationPlatformConfig>{};
    };
}

std::uint64_t total_physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

asio::awaitable<std::optional<SqliteOptimizationPlatformParams>> get_sqlite_optimization_config(
    SqliteOptimizationFetch fetch) {
    auto section = co_await fetch();
    if (!section) {
        CORVO_LOG_WARN("[DB] get_sqlite_optimization_config error: {}", section.error());
        co_return std::nullopt;
    }
    if (!*section) co_return std::nullopt;
    co_return (*section)->mac;
}

asio::awaitable<bool> apply_database_optimizations(AgentDbConnection db, SqliteOptimizationFetch fetch) {
    {
        auto lock = lock_db_optimization_state();
        if (db_optimization_state) {
            bool value = *db_optimization_state;
            lock.unlock();
            CORVO_LOG_INFO("[DB] Database optimizations already applied, skipping {}", value);
            co_return value;
        }
    }
    CORVO_LOG_INFO("[DB] Applying database optimizations");
    {
        auto lock = lock_db_optimization_state();
        db_optimization_state = false;
    }
    auto config = co_await get_sqlite_optimization_config(std::move(fetch));
    CORVO_LOG_INFO("[DB] SQLite optimization config: {}", json::debug_form(config));
    if (!config) {
        CORVO_LOG_INFO("[DB] Performance optimizations disabled: no config provided");
        co_return false;
    }
    const bool enable = config->enable.value_or(false);
    const std::int64_t cache_size = config->cache_size.value_or(0);
    const std::uint64_t mmap_size = config->mmap_size.value_or(0);
    const std::int64_t wal_autocheckpoint = config->wal_autocheckpoint.value_or(0);
    const bool temp_store = config->enable_temp_store.value_or(false);
    const double threshold = config->memory_threshold_gb.value_or(0.0);
    if (!enable) {
        CORVO_LOG_INFO("[DB] Performance optimizations disabled by config");
        co_return false;
    }
    const double memory = static_cast<double>(total_physical_memory()) / 1073741824.0;
    const bool enough = memory >= threshold;
    CORVO_LOG_INFO("[DB] Applying SQLite optimizations: memory={:.2f}GB, threshold={:.2f}GB, enabled={}", memory,
                   threshold, enough);
    if (!enough) {
        CORVO_LOG_INFO("[DB] Skipping memory-intensive optimizations: system memory {:.2f}GB < threshold {:.2f}GB",
                       memory, threshold);
        co_return false;
    }

    // Every other connection takes the same settings before its next hand-out.
    set_connection_tuning({cache_size, mmap_size, wal_autocheckpoint, temp_store});
    if (cache_size != 0) {
        std::string line = fmt::format("[DB] Applied cache_size = {}", cache_size);
        std::string sql = fmt::format("PRAGMA cache_size = {};", cache_size);
        std::string prefix = "[DB] Applied cache_size result ";
        co_await run_tuning_statement(db, std::move(line), std::move(sql), std::move(prefix));
    }
    if (mmap_size != 0) {
        std::string line = fmt::format("[DB] Applied mmap_size = {}", mmap_size);
        std::string sql = fmt::format("PRAGMA mmap_size = {};", mmap_size);
        std::string prefix = "[DB] Applied mmap_size result ";
        co_await run_tuning_statement(db, std::move(line), std::move(sql), std::move(prefix));
    }
    if (wal_autocheckpoint != 0) {
        std::string line = fmt::format("[DB] Applied wal_autocheckpoint = {}", wal_autocheckpoint);
        std::string sql = fmt::format("PRAGMA wal_autocheckpoint = {};", wal_autocheckpoint);
        std::string prefix = "[DB] Applied wal_autocheckpoint result ";
        co_await run_tuning_statement(db, std::move(line), std::move(sql), std::move(prefix));
    }
    if (temp_store) {
        std::string line = "[DB] Applied temp_store = MEMORY";
        std::string sql = "PRAGMA temp_store = MEMORY;";
        std::string prefix = "[DB] Applied temp_store result ";
        co_await run_tuning_statement(db, std::move(line), std::move(sql), std::move(prefix));
    }
    {
        auto lock = lock_db_optimization_state();
        db_optimization_state = true;
    }
    co_return true;
}

void set_connection_tuning(const ConnectionTuning& tuning) {
    std::lock_guard lock(tuning_mutex);
    current_tuning = tuning;
    tuning_version.fetch_add(1);
}

SqlResult<void> apply_connection_tuning(Connection& conn, std::uint64_t& applied) {
    if (tuning_version.load() == applied) return {};
    ConnectionTuning t;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(tuning_mutex);
        t = current_tuning;
        version = tuning_version.load();
    }
    std::string sql;
    if (t.cache_size != 0) sql += fmt::format("PRAGMA cache_size = {};", t.cache_size);
    if (t.mmap_size != 0) sql += fmt::format("PRAGMA mmap_size = {};", t.mmap_size);
    if (t.wal_autocheckpoint != 0) sql += fmt::format("PRAGMA wal_autocheckpoint = {};", t.wal_autocheckpoint);
    if (t.temp_store_memory) sql += "PRAGMA temp_store = MEMORY;";
    if (!sql.empty()) {
        auto done = conn.exec(sql);
        if (!done) CORVO_LOG_WARN("[DB] Failed to apply SQLite tuning to a connection: {}", done.error().display());
    }
    applied = version;
    return {};
}

}  // namespace corvo::dal
