#include "infrastructure/dal/recovery.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvo::dal {
namespace fs = std::filesystem;
namespace {

SqlError os_error(const std::error_code& ec) { return SqlError::custom(ec.message()); }

bool present(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

SqlResult<void> set_private(const std::string& path) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(os_error(ec));
    return {};
}

SqlResult<void> remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(os_error(ec));
    return {};
}

SqlResult<void> rename_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(os_error(ec));
    return {};
}

// Companions first, the main file last: an interruption leaves the main file with its own log.
SqlResult<std::string> move_aside(const std::string& db_path) {
    auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string aside = db_path + ".failed-" + std::to_string(stamp);
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::string from = db_path + suffix;
        if (!present(from)) continue;
        if (auto moved = rename_file(from, aside + suffix); !moved) return std::unexpected(std::move(moved.error()));
    }
    return aside;
}

SqlResult<void> recover_database_now(const std::string& db_path, const std::string& recovery_db_path) {
    CORVO_LOG_INFO("[DB] Starting database recovery using backup mode");
    if (!present(recovery_db_path)) return std::unexpected(SqlError::custom("Backup database file not found"));
    if (present(db_path)) {
        auto aside = move_aside(db_path);
        if (!aside) return std::unexpected(std::move(aside.error()));
        CORVO_LOG_INFO("[DB] Moved the database that failed to open aside: {}", *aside);
    }
    return replace_database_files(recovery_db_path, db_path);
}

}  // namespace

SqlResult<void> replace_database_files(const std::string& source, const std::string& target) {
    const std::string target_wal = target + "-wal", target_shm = target + "-shm";
    if (present(target_wal)) {
        CORVO_LOG_INFO("[DB] Removing new WAL file: {}", target_wal);
        if (auto r = remove_file(target_wal); !r) return r;
    }
    if (present(target_shm)) {
        CORVO_LOG_INFO("[DB] Removing new SHM file: {}", target_shm);
        if (auto r = remove_file(target_shm); !r) return r;
    }
    if (present(source)) {
        CORVO_LOG_INFO("[DB] Renaming DB file: {}", source);
        if (auto r = rename_file(source, target); !r) return r;
    }
    if (present(source + "-wal")) {
        CORVO_LOG_INFO("[DB] Renaming WAL file: {}", source + "-wal");
        if (auto r = rename_file(source + "-wal", target_wal); !r) return r;
    }
    if (present(source + "-shm")) {
        CORVO_LOG_INFO("[DB] Renaming SHM file: {}", source + "-shm");
        if (auto r = rename_file(source + "-shm", target_shm); !r) return r;
    }
    for (const std::string& p : {target, target_wal, target_shm}) {
        if (!present(p)) continue;
        if (auto r = set_private(p); !r) return r;
    }
    return {};
}

SqlResult<void> reset_database_file(const std::string& path) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent)) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(os_error(ec));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string p = path + suffix;
        if (!present(p)) continue;
        if (auto r = remove_file(p); !r) return r;
    }
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) return std::unexpected(SqlError::custom(std::strerror(errno)));
    }
    return set_private(path);
}

asio::awaitable<SqlResult<void>> recover_database(std::string db_path, std::string recovery_db_path, std::string) {
    auto job = [db_path, recovery_db_path]() { return recover_database_now(db_path, recovery_db_path); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

}  // namespace corvo::dal
