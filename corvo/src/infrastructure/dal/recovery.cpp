/*
 * Moves, removes and restricts a SQLite database as a set of files: the main file with its -wal
 * and -shm companions. Recovery puts the current set aside, moves the recovery copy into its place
 * and returns the name of the set put aside, which undo_recovery needs to reverse the step. The
 * awaitable functions run their _now counterparts on the blocking pool. Separately, a process-wide
 * state lets one thread ask a recovery to stop and wait for it to settle; the code doing the
 * recovery must call begin_recovery first, poll recovery_stop_requested and finish with
 * end_recovery.
 */
#include "infrastructure/dal/recovery.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace corvo::dal {
namespace fs = std::filesystem;
namespace {

// The order matters to the loops that move or remove a set: the main file, with the empty suffix,
// comes last.
constexpr const char* set_suffixes[] = {"-wal", "-shm", ""};

// Looks at the link itself, so a symbolic link whose target is gone still counts as present and
// gets moved or removed with the set.
bool present(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool any_present(const std::string& path) {
    for (const char* suffix : set_suffixes)
        if (present(path + suffix)) return true;
    return false;
}

SqlResult<void> remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(file_error("cannot remove", path, ec));
    return {};
}

SqlResult<void> rename_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(file_error("cannot move " + from + " to", to, ec));
    return {};
}

// Moves the set at `from` to `to`, companions first and the main file last, so an interruption
// leaves the main file with its own log. On failure the files already moved go back.
SqlResult<void> move_set(const std::string& from, const std::string& to) {
    std::vector<const char*> moved;
    for (const char* suffix : set_suffixes) {
        // Companions exist only at times, so a missing one is skipped; a set with no files at all
        // moves successfully.
        if (!present(from + suffix)) continue;
        if (auto r = rename_file(from + suffix, to + suffix); !r) {
            // If -wal was moved and the main file then fails, -wal is renamed back. A failure to
            // undo is only logged, and the caller gets the error that stopped the move.
            for (const char* back : moved)
                if (auto undone = rename_file(to + back, from + back); !undone)
                    CORVO_LOG_ERROR("[DB] Failed to move a database file back: {}", undone.error().display());
            return r;
        }
        moved.push_back(suffix);
    }
    return {};
}

SqlResult<std::optional<std::string>> recover_database_now(const std::string& db_path,
                                                           const std::string& recovery_db_path) {
    if (!present(recovery_db_path)) return std::unexpected(SqlError::custom("Backup database file not found"));
    std::optional<std::string> aside;
    // Any file of the set counts, not just the main one: a leftover -wal would otherwise end up
    // beside the restored main file and be taken for its log.
    if (any_present(db_path)) {
        auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        // The stamp goes before the suffixes, so the files still form a set: app.db and app.db-wal
        // become app.db.failed-1234 and app.db.failed-1234-wal.
        aside = db_path + ".failed-" + std::to_string(stamp);
        if (auto moved = move_set(db_path, *aside); !moved) return std::unexpected(std::move(moved.error()));
        CORVO_LOG_INFO("[DB] Moved the database that failed to open aside: {}", *aside);
    }
    auto restored = move_set(recovery_db_path, db_path);
    if (restored) restored = make_database_files_private(db_path);
    if (!restored) {
        if (aside) {
            if (auto back = move_set(*aside, db_path); !back)
                CORVO_LOG_ERROR("[DB] The database that failed to open stays at {}: {}", *aside,
                                back.error().display());
        }
        return std::unexpected(std::move(restored.error()));
    }
    // Empty when there was nothing at db_path to put aside.
    return aside;
}

// The reverse order of the recovery: the restored set must leave db_path before the one put aside
// can return there. Without an aside, db_path ends up with no files, as it was before.
SqlResult<void> undo_recovery_now(const std::string& db_path, const std::string& recovery_db_path,
                                  const std::optional<std::string>& aside) {
    if (auto back = move_set(db_path, recovery_db_path); !back) return back;
    if (aside) return move_set(*aside, db_path);
    return {};
}

// Succeeds if the copy can be read with the passphrase or without a key, and also if there is no
// copy. The query is what proves it, since SQLite does not read the file's content until a
// statement needs it.
SqlResult<void> prove_recovery_copy_now(const std::string& path, const std::string& passphrase) {
    if (!present(path)) return {};
    static constexpr std::string_view probe = "SELECT count(*) FROM sqlite_master";
    auto keyed = Connection::open(path, false);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (auto k = keyed->apply_key(derive_db_key(passphrase)); !k) return k;
    auto read = keyed->query_first({std::string(probe), {}});
    if (read) return {};
    SqlError rejected = std::move(read.error());
    // SQLITE_NOTADB is what a wrong key or an unencrypted file gives when read with a key, so only
    // then is a plain read worth trying. Other errors, such as a failed read, are returned as they
    // are.
    if (rejected.code != SQLITE_NOTADB) return std::unexpected(std::move(rejected));
    auto plain = Connection::open(path, false);
    if (plain && plain->query_first({std::string(probe), {}})) return {};
    // The error of the keyed read is reported, not that of the plain attempt.
    return std::unexpected(std::move(rejected));
}

// Both flags are read and written under m; settled is signalled when active turns false.
struct RecoveryState {
    std::mutex m;
    std::condition_variable settled;
    bool active = false;
    bool stop = false;
};

RecoveryState& recovery_state() {
    static RecoveryState state;
    return state;
}

}  // namespace

SqlError file_error(std::string_view what, const std::string& path, const std::error_code& ec) {
    return SqlError::custom(std::string(what) + " " + path + ": " + ec.message());
}

// Leaves read and write for the owner alone. If the status cannot be read, the permissions call is
// still made and its error is the one reported.
SqlResult<void> make_private(const std::string& path) {
    std::error_code ec;
    // The mode of what a link names changes: a folder or a device (a link to /dev/null) is no
    // database file and keeps its own.
    if (const auto st = fs::status(path, ec); !ec && !fs::is_regular_file(st))
        return std::unexpected(SqlError::custom("cannot restrict the permissions of " + path + ": not a regular file"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(file_error("cannot restrict the permissions of", path, ec));
    return {};
}

SqlResult<void> make_database_files_private(const std::string& path) {
    for (const char* suffix : set_suffixes) {
        if (!present(path + suffix)) continue;
        if (auto r = make_private(path + suffix); !r) return r;
    }
    return {};
}

// The target's own -wal and -shm go first, because a log left from the old database must not lie
// beside the new main file. The first failure returns at once, with the steps already taken left
// in place.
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
    return make_database_files_private(target);
}

SqlResult<void> remove_database_files(const std::string& path) {
    for (const char* suffix : set_suffixes) {
        std::string p = path + suffix;
        if (!present(p)) continue;
        if (auto r = remove_file(p); !r) return r;
    }
    return {};
}

// Leaves an empty file at path, which SQLite opens as a new database. The old companions are
// removed too, so that no earlier log is applied to it.
SqlResult<void> reset_database_file(const std::string& path) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    // A bare name such as app.db has an empty parent path, and there is no folder to create.
    if (!parent.empty() && !fs::exists(parent)) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(file_error("cannot create the folder", parent.string(), ec));
    }
    if (auto removed = remove_database_files(path); !removed) return removed;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) return std::unexpected(SqlError::custom("cannot create " + path + ": " + std::strerror(errno)));
    }
    return make_private(path);
}

asio::awaitable<SqlResult<std::optional<std::string>>> recover_database(std::string db_path,
                                                                        std::string recovery_db_path) {
    // The job has its own copies of the paths, so it does not depend on the coroutine's
    // parameters.
    auto job = [db_path, recovery_db_path]() { return recover_database_now(db_path, recovery_db_path); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

asio::awaitable<SqlResult<void>> undo_recovery(std::string db_path, std::string recovery_db_path,
                                               std::optional<std::string> aside) {
    auto job = [db_path, recovery_db_path, aside]() { return undo_recovery_now(db_path, recovery_db_path, aside); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

asio::awaitable<SqlResult<void>> prove_recovery_copy(std::string recovery_db_path, std::string passphrase) {
    auto job = [recovery_db_path, passphrase]() { return prove_recovery_copy_now(recovery_db_path, passphrase); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

void begin_recovery() {
    auto& s = recovery_state();
    std::lock_guard lock(s.m);
    s.active = true;
    // Clears a stop request left from an earlier run, which would otherwise end this one at its
    // first poll.
    s.stop = false;
}

void end_recovery() {
    auto& s = recovery_state();
    {
        std::lock_guard lock(s.m);
        s.active = false;
        s.stop = false;
    }
    // Notified after unlocking, so that a woken thread does not at once block on the mutex.
    s.settled.notify_all();
}

bool recovery_stop_requested() {
    auto& s = recovery_state();
    std::lock_guard lock(s.m);
    return s.stop;
}

// True if no recovery is active or it ends within the limit; false if it is still running then,
// with the stop request left standing until end_recovery clears it. The wait releases the mutex,
// which end_recovery and the polling need, and the condition guards against spurious wake-ups.
bool stop_database_recovery(std::chrono::milliseconds limit) {
    auto& s = recovery_state();
    std::unique_lock lock(s.m);
    if (!s.active) return true;
    s.stop = true;
    CORVO_LOG_WARN("[DB] Stopping the database recovery under way");
    return s.settled.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return !s.active; });
}

}  // namespace corvo::dal
