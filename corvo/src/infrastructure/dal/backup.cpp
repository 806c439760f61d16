/*
 * Copies the live encrypted database to a temporary file, checks that copy and then puts it in
 * place of the previous backup. The previous backup is not touched until the copy has passed its
 * check, and a failure at any of the three stages discards the copy. A loop repeats this at an
 * interval and reports each attempted backup to telemetry, while a separate loop reports the
 * database's size. Blocking SQLite and file work of the copy goes through base::run_blocking, and
 * both loops are spawned into one shared task set.
 */
#include "infrastructure/dal/backup.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/recovery.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace corvo::dal {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Microseconds are divided as a double to keep the fraction: 12345 us becomes "12.345ms".
std::string elapsed_text(Clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
}

// The message belongs to the connection, so this must run before the handle is closed. The handle
// is null when SQLite could not allocate a connection at all.
SqlError fail(std::string_view what, sqlite3* db) {
    return SqlError::custom(fmt::format("{}{}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// Owns a connection on each way out of a function. SQLite can hand back a handle even when opening
// fails, and the destructor releases that one too.
struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close_v2(db);
    }
    // Unlike the destructor, this reports failure. sqlite3_close refuses with SQLITE_BUSY while
    // statements or backups are unfinished and leaves the connection open, so db stays set: its
    // message can still be read, and the destructor closes it later.
    int close() {
        int rc = sqlite3_close(db);
        if (rc == SQLITE_OK) db = nullptr;
        return rc;
    }
};

// Passes the key text without its first and last character, so the text must have been validated
// first; on an empty one substr would throw. It has to come before the first read of the database.
// Success does not prove the key fits: a wrong one shows when a page is read.
SqlResult<void> apply_key(sqlite3* db, const DbKey& key, std::string_view what) {
    std::string_view raw = key.text().substr(1, key.text().size() - 2);
    int rc = sqlite3_key(db, raw.data(), static_cast<int>(raw.size()));
    if (rc == SQLITE_OK) return {};
    return std::unexpected(SqlError::custom(std::string(what) + sqlite3_errmsg(db)));
}

SqlResult<void> exec(sqlite3* db, const std::string& sql, std::string_view what) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    // The message is copied before sqlite3_free releases it. It may be null, in which case the
    // result code supplies the text.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(SqlError::custom(std::string(what) + text));
}

bool has_cipher(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &s, nullptr) != SQLITE_OK) return false;
    bool row = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return row;
}

// Steps of the copy that touch SQLite; blocking.
SqlResult<void> copy_online(const std::string& db_path, const std::string& temp_path, const DbKey& key) {
    // Must precede apply_key, which cuts the text without checking it.
    if (!is_valid_key_text(key.text())) return std::unexpected(SqlError::custom("the database key is not a raw key"));
    const int busy_ms = busy_timeout_ms();
    Db source, dest;
    // Read-only, so the backup cannot alter the live database through this connection.
    if (sqlite3_open_v2(db_path.c_str(), &source.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        return std::unexpected(fail("Failed to open source database " + db_path + ": ", source.db));
    if (auto r = apply_key(source.db, key, "Failed to set source database key: "); !r) return r;
    sqlite3_busy_timeout(source.db, busy_ms);
    // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of this connection, which is fine as long as
    // it stays local to this function and one thread.
    if (sqlite3_open_v2(temp_path.c_str(), &dest.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return std::unexpected(fail("Failed to open destination database " + temp_path + ": ", dest.db));
    if (auto r = apply_key(dest.db, key, "Failed to set destination database key: "); !r) return r;
    sqlite3_busy_timeout(dest.db, busy_ms);
    if (!has_cipher(dest.db))
        return std::unexpected(SqlError::custom("SQLCipher is not available: PRAGMA cipher_version gave no row"));
    if (auto r = exec(dest.db, "PRAGMA journal_mode = WAL;", "Failed to set WAL mode: "); !r) return r;

    sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", source.db, "main");
    // Errors of sqlite3_backup_init are stored on the destination connection, so the message is
    // read from there.
    if (!backup) return std::unexpected(fail("Failed to initialize backup: ", dest.db));
    // Every page in one step, under one read transaction of the source: a writer elsewhere never
    // makes the copy start over, and a lock is waited for by the busy handlers set above.
    int rc = sqlite3_backup_step(backup, -1);
    // Needed on failure as well as success: it frees the backup, and an unfinished one would keep
    // both connections from closing.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        // Busy and locked are not permanent errors of a backup and may not be recorded on the
        // destination, so their text comes from the code itself.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            return std::unexpected(SqlError::custom(std::string("Failed to perform backup: ") + sqlite3_errstr(rc)));
        return std::unexpected(fail("Failed to perform backup: ", dest.db));
    }
    // Moves the pages still in the write-ahead log into the main file and truncates the log, so
    // that the copy's content does not depend on a side file.
    if (auto r = exec(dest.db, "PRAGMA wal_checkpoint(TRUNCATE);", "Failed to checkpoint WAL: "); !r) return r;
    // Closed explicitly because a failure in the destructor would go unnoticed, and the copy would
    // count as finished.
    if (source.close() != SQLITE_OK) return std::unexpected(fail("Failed to close source connection: ", source.db));
    if (dest.close() != SQLITE_OK) return std::unexpected(fail("Failed to close destination connection: ", dest.db));
    return {};
}

// A copy that failed goes whole: on a full disk its pages would hold the room the database itself
// needs until the next attempt. The failure is handed back as it was.
asio::awaitable<SqlResult<void>> discard_copy(std::string temp, SqlResult<void> failed) {
    auto remove = [temp]() { return remove_database_files(temp); };
    auto removed = co_await base::run_blocking(std::move(remove));
    // A failed removal is just logged, so the caller still sees why the backup failed. The next
    // attempt resets the same temporary path before copying.
    if (!*removed) CORVO_LOG_WARN("[Backup] The unfinished copy stays: {}", removed->error().display());
    co_return failed;
}

// Cancelling the awaiting coroutine aborts the wait, and use_awaitable turns that into an
// exception. This is a point where the endless loops below can be ended.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, base::wait_of_ms(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

BackupSettings read_backup_settings() {
    BackupSettings s;
    s.enabled = base::env_switch_is_on(base::read_env_var(base::env::enable_database_backup));
    // An interval that env_u64 yields no value for becomes 300000 ms, five minutes; one below
    // min_backup_interval_ms is raised to it.
    s.interval_ms = std::max(base::env_u64(base::read_env_var(base::env::database_backup_interval)).value_or(300000),
                             min_backup_interval_ms);
    return s;
}

// Measures the named file alone; pages still in a write-ahead log beside it are not counted. The
// error_code overload reports a missing file as a result instead of throwing.
SqlResult<std::uint64_t> get_file_size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(SqlError::custom("Failed to get file size: " + path + ": " + ec.message()));
    return static_cast<std::uint64_t>(size);
}

asio::awaitable<SqlResult<void>> check_database_integrity(std::string path, std::string key) {
    auto conn = co_await init_single_connection(std::move(path), std::move(key));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    std::function<SqlResult<std::optional<Row>>(Connection&)> job = [](Connection& c) {
        return c.query_first({"PRAGMA integrity_check;", {}});
    };
    auto row = co_await conn->run(std::move(job));
    // Closed before the row is examined, so that success and failure alike leave the file released
    // for the caller, which renames or deletes it next.
    co_await conn->close_and_wait();
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(SqlError::custom("Failed to get integrity check result"));
    auto text = (*row)->get_text("integrity_check");
    if (!text) co_return std::unexpected(SqlError::decode("integrity_check is not text"));
    if (*text != "ok") co_return std::unexpected(SqlError::custom("Database integrity check failed: " + *text));
    co_await sleep_ms(1);
    co_return SqlResult<void>{};
}

// Needs the passphrase rather than a derived key: the copy derives its own, and the integrity
// check is given the passphrase as it is. A missing source returns before there is a temporary
// file, so nothing is discarded then.
asio::awaitable<SqlResult<void>> backup_database(std::string db_path, std::string backup_db_path, std::string key) {
    std::error_code ec;
    if (!fs::exists(db_path, ec))
        co_return std::unexpected(SqlError::custom("Source database file does not exist: " + db_path));
    CORVO_LOG_INFO("[DB] Starting backup using sqlite3_backup_init API");
    auto start = Clock::now();
    // The suffix keeps the copy in the directory of its target: "/data/b.db" is built as
    // "/data/b.db.tmp".
    std::string temp = backup_db_path + ".tmp";

    auto copy = [db_path, temp, key]() -> SqlResult<void> {
        // Clears what an interrupted earlier run may have left at this path, which the backup
        // would otherwise open and reuse as its destination.
        if (auto reset = reset_database_file(temp); !reset) return reset;
        return copy_online(db_path, temp, derive_db_key(key));
    };
    auto copied = co_await base::run_blocking(std::move(copy));
    if (!*copied) co_return co_await discard_copy(temp, std::move(*copied));
    CORVO_LOG_INFO("[Backup] Backup using sqlite3_backup_init API completed in {}", elapsed_text(start));

    auto verify_start = Clock::now();
    std::string check_path = temp, check_key = key;
    auto verified = co_await check_database_integrity(std::move(check_path), std::move(check_key));
    if (!verified) co_return co_await discard_copy(temp, std::move(verified));
    CORVO_LOG_INFO("[Backup] Backup using sqlite3_backup_init API verify backup file completed in {}",
                   elapsed_text(verify_start));

    auto rename_start = Clock::now();
    // The step that gives up the previous backup, hence last, after the copy has been verified.
    auto replace = [temp, backup_db_path]() { return replace_database_files(temp, backup_db_path); };
    auto replaced = co_await base::run_blocking(std::move(replace));
    if (!*replaced) co_return co_await discard_copy(temp, std::move(*replaced));
    CORVO_LOG_INFO("[Backup] Backup using sqlite3_backup_init API rename backup file completed in {}",
                   elapsed_text(rename_start));
    CORVO_LOG_INFO("[DB] Backup using sqlite3_backup_init API completed successfully");
    co_return SqlResult<void>{};
}

asio::awaitable<void> run_backup_once(std::string db_path, std::string backup_db_path, std::string key) {
    auto timer = telemetry::start_drelm_timer();
    auto machine_id = telemetry::custom_machine_id();
    // An unreadable size counts as 0 and passes the limit, so the attempt goes on and
    // backup_database reports the real cause, such as a missing source.
    std::uint64_t size = get_file_size(db_path).value_or(0);
    // A size equal to the limit is still copied. A skipped backup returns before the event is
    // built, so it shows in the log but not in telemetry.
    if (size > backup_size_limit) {
        CORVO_LOG_ERROR("[Backup] Database size is too large, skip backup: {} > {}", size, backup_size_limit);
        co_return;
    }
    std::string source = db_path, target = backup_db_path, passphrase = key;
    auto done = co_await backup_database(std::move(source), std::move(target), std::move(passphrase));
    // Starts out as a success; the failure branch below overwrites the status and adds the error
    // before the event is sent.
    telemetry::DbDrelmEvent event{std::string(telemetry::kesto_corvo_db_backup), {"", telemetry::DrelmEventStatus::Success, "backup", machine_id}};
    if (done) {
        CORVO_LOG_INFO("[Backup] Success: {}, db_size: {}", backup_db_path, size);
    } else {
        CORVO_LOG_ERROR("[Backup] Failed: {} - {}, db_size: {}", backup_db_path, done.error().display(), size);
        event.params.error = done.error().display();
        event.params.status = telemetry::DrelmEventStatus::Failed;
    }
    telemetry::end_drelm_event_with_db_size(timer, event, size);
}

// Without an existing backup the first attempt runs at once; otherwise it waits one interval
// first. Attempts never overlap within the loop, and the wait starts when the previous one ends:
// with 300 s and a backup taking 20 s, starts lie 320 s apart.
asio::awaitable<void> run_backup_loop(std::string db_path, std::string backup_db_path, std::string key,
                                      std::uint64_t interval_ms) {
    std::error_code ec;
    bool backup_exists = fs::exists(backup_db_path, ec);
    if (!backup_exists) CORVO_LOG_INFO("[Backup] Database file does not exist: {}", backup_db_path);
    bool wait_first = backup_exists;
    for (;;) {
        // The minimum is applied again for callers that pass an interval not taken from
        // read_backup_settings; it keeps a 0 from turning the loop into back-to-back copies.
        if (wait_first) co_await sleep_ms(std::max(interval_ms, min_backup_interval_ms));
        // Set whatever the outcome, so a failed first backup also waits for the interval before it
        // is tried again.
        wait_first = true;
        // Fresh copies each round, because the callee takes its strings by move and the loop needs
        // the originals again.
        std::string source = db_path, target = backup_db_path, passphrase = key;
        co_await run_backup_once(std::move(source), std::move(target), std::move(passphrase));
    }
}

asio::awaitable<void> run_size_report_loop(std::string db_path) {
    for (;;) {
        // Waits before measuring, so the first report comes five minutes after the start.
        co_await sleep_ms(300000);
        auto timer = telemetry::start_drelm_timer();
        auto machine_id = telemetry::custom_machine_id();
        auto size = get_file_size(db_path);
        telemetry::DbDrelmEvent event{std::string(telemetry::kesto_corvo_db_backup_size), {"", telemetry::DrelmEventStatus::Success, "report_size", machine_id}};
        if (size) {
            CORVO_LOG_INFO("[Backup] Database size: {} bytes", *size);
        } else {
            CORVO_LOG_ERROR("[Backup] Failed to get database size: {}", size.error().display());
            event.params.error = size.error().display();
            event.params.status = telemetry::DrelmEventStatus::Failed;
        }
        // A failed measurement is sent with size 0; the Failed status tells it apart from a file
        // that is really empty.
        telemetry::end_drelm_event_with_db_size(timer, event, size.value_or(0));
    }
}

void start_backup_task(std::string db_path, std::string backup_db_path, std::string key) {
    // Settings are read once here and the interval is handed to the loop, so a later change of the
    // environment does not affect a loop already running.
    auto settings = read_backup_settings();
    if (!settings.enabled) {
        CORVO_LOG_INFO("[Backup] Database backup is disabled");
        return;
    }
    CORVO_LOG_INFO("[Backup] Database backup is enabled, interval: {}ms, db_path: {}, backup_db_path: {}",
                   settings.interval_ms, db_path, backup_db_path);
    backup_tasks().spawn(
        run_backup_loop(std::move(db_path), std::move(backup_db_path), std::move(key), settings.interval_ms));
}

// Does not look at the backup settings, so sizes are reported even where backups are disabled.
void start_size_report_task(std::string db_path) { backup_tasks().spawn(run_size_report_loop(std::move(db_path))); }

base::TaskSet& backup_tasks() {
    // Created on first use and never deleted, so the set is not destroyed at process exit while
    // its tasks may still be running.
    static base::TaskSet* set = new base::TaskSet("[Backup]");
    return *set;
}

}  // namespace corvo::dal
