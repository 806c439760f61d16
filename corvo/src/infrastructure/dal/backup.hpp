#pragma once
// The periodic verified copy of the agent database and the periodic size report.

#include "infrastructure/dal/sqlite.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace corvo::dal {

namespace asio = boost::asio;

inline constexpr std::uint64_t backup_size_limit = 1073741824;
// A shorter configured interval (0 included) is raised to this, so copies never run back to back.
inline constexpr std::uint64_t min_backup_interval_ms = 1000;

struct BackupSettings {
    bool enabled = false;
    std::uint64_t interval_ms = 300000;  // at least min_backup_interval_ms
};
BackupSettings read_backup_settings();

// Spawn the loops into backup_tasks(); they run until that set is cancelled (BP_Shutdown).
void start_backup_task(std::string db_path, std::string backup_db_path, std::string key);
void start_size_report_task(std::string db_path);
// The set that owns both loops.
base::TaskSet& backup_tasks();

asio::awaitable<void> run_backup_loop(std::string db_path, std::string backup_db_path, std::string key,
                                      std::uint64_t interval_ms);
asio::awaitable<void> run_size_report_loop(std::string db_path);

// One pass with its log lines and monitoring event.
asio::awaitable<void> run_backup_once(std::string db_path, std::string backup_db_path, std::string key);

// Copies `db_path` with the online backup into backup_db_path + ".tmp" (encrypted with the same
// key), checks it and moves it over `backup_db_path`. The copy runs on the blocking pool; a locked
// source is waited for by SQLite's busy handler, up to the busy time-out. `key` is the passphrase.
asio::awaitable<SqlResult<void>> backup_database(std::string db_path, std::string backup_db_path, std::string key);

asio::awaitable<SqlResult<void>> check_database_integrity(std::string path, std::string key);

SqlResult<std::uint64_t> get_file_size(const std::string& path);

}  // namespace corvo::dal
