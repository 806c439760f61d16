/*
 * Drives the backup code against real files in a temporary directory and judges it by what is left
 * on disk and by the log lines it wrote. A typical test opens and seeds a live database, puts a
 * known text at the backup path, starts a copy and then reads that path back, as bytes or through
 * the derived key. The capture is cleared before the step whose lines are counted, and environment
 * variables are set in scopes before the code that depends on them runs.
 */
#include "helpers.hpp"
#include "../support/file_size_limit.hpp"

#include "infrastructure/dal/backup.hpp"
#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include <gtest/gtest.h>


using namespace corvo::dal;
using namespace dal_test;

namespace {

// Backup events are not on the privacy allow list: they leave only while privacy mode is off.
class PrivacyOff final : public corvo::telemetry::PrivacyModeSource {
public:
    corvo::telemetry::PrivacyMode privacy_mode(const corvo::telemetry::DrelmEventContext*) const override { return corvo::telemetry::PrivacyMode::off; }
};
// The destructor installs no source rather than the one before, so these scopes must not be
// nested: the end of an inner one would also end the outer one.
struct PrivacyOffScope {
    PrivacyOffScope() { corvo::telemetry::set_privacy_mode_source(std::make_shared<PrivacyOff>()); }
    ~PrivacyOffScope() { corvo::telemetry::set_privacy_mode_source(nullptr); }
};

const std::string backup_passphrase = "backup-test";

asio::awaitable<SqlResult<void>> seed(PooledConnection pool, int rows) {
    std::function<SqlResult<void>(Connection&)> job = [rows](Connection& c) -> SqlResult<void> {
        auto made = c.exec("CREATE TABLE IF NOT EXISTS note(id INTEGER PRIMARY KEY, body TEXT)");
        if (!made) return made;
        // 300 rows of 200 characters are about 60000 bytes of text, which is what makes the 16384
        // byte limit further down too small for a copy.
        for (int i = 0; i < rows; ++i) {
            auto r = c.execute({"INSERT INTO note(body) VALUES (?)", {std::string(200, 'n')}});
            if (!r) return std::unexpected(r.error());
        }
        return {};
    };
    co_return co_await pool.run(std::move(job));
}

}  // namespace

TEST(Backup, Settings) {
    struct Case {
        const char* enabled;
        const char* interval;
        bool on;
        std::uint64_t ms;
    };
    // An interval that is unset, empty, negative, not a number or too large for 64 bits gives
    // 300000; one that parses is raised to at least 1000, so 0 and 999 become 1000 while 1001
    // stays.
    const Case cases[] = {
        {nullptr, nullptr, false, 300000}, {"TRUE", "+1000", true, 1000}, {"yes", "abc", true, 300000},
        {"1", "-5", true, 300000},         {" False ", "", false, 300000}, {"f", "99999999999999999999", false, 300000},
        {"0", "0", false, 1000},           {"1", "999", true, 1000},      {"1", "1001", true, 1001},
    };
    for (const auto& c : cases) {
        ScopedEnv e("KESTO_ENABLE_DATABASE_BACKUP", c.enabled);
        ScopedEnv i("KESTO_DATABASE_BACKUP_INTERVAL", c.interval);
        auto s = read_backup_settings();
        EXPECT_EQ(s.enabled, c.on) << (c.enabled ? c.enabled : "<unset>");
        EXPECT_EQ(s.interval_ms, c.ms) << (c.interval ? c.interval : "<unset>");
    }
}

TEST(Backup, CopyOfALiveDatabasePassesTheIntegrityCheckAndReplacesTheOldBackup) {
    PrivacyOffScope privacy_off;
    TempDir dir;
    std::string db = dir.file("database.db"), backup = dir.file("database.backup.db");
    auto live = run(init_single_connection(db, backup_passphrase));
    ASSERT_TRUE(live) << live.error().display();
    ASSERT_TRUE(run(seed(*live, 300)));
    std::ofstream(backup) << "previous backup";

    // A writer in the middle of its transaction does not hold the copy up.
    auto writer = open_keyed(db, derive_db_key(backup_passphrase));
    ASSERT_TRUE(writer && writer->exec("BEGIN IMMEDIATE; INSERT INTO note(body) VALUES ('uncommitted');"));

    auto& capture = log_capture();
    capture.clear();
    run(run_backup_once(db, backup, backup_passphrase));
    // Comes after the copy, so the write lock is held for the whole of it.
    writer->exec("ROLLBACK;");
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[Backup] Success: " + backup + ", db_size: "), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Backup using sqlite3_backup_init API completed successfully"), 1u);
    EXPECT_EQ(count_lines(lines, "\"status\":\"Success\",\"stage\":\"backup\""), 1u);
    EXPECT_EQ(mode_bits(backup), 0600u);
    EXPECT_FALSE(fs::exists(backup + ".tmp"));
    // A file of junk would also lack the plain header, so the integrity check and the count below
    // open it with the key.
    EXPECT_FALSE(has_plain_header(backup));
    ASSERT_TRUE(run(check_database_integrity(backup, backup_passphrase)));

    auto copy = open_keyed(backup, derive_db_key(backup_passphrase));
    ASSERT_TRUE(copy);
    auto n = copy->query_first({"SELECT count(*) AS n FROM note", {}});
    ASSERT_TRUE(n && *n);
    // 300 and not 301: the writer's row was never committed, so the copy must not hold it.
    EXPECT_EQ((*n)->get_int("n"), 300);
    run(live->close_and_wait());
}

TEST(Backup, MissingSourceFailsAndReportsStatusOne) {
    PrivacyOffScope privacy_off;
    TempDir dir;
    auto& capture = log_capture();
    capture.clear();
    auto r = run(backup_database(dir.file("database.db"), dir.file("database.backup.db"), backup_passphrase));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Custom Error: Source database file does not exist: " + dir.file("database.db"));
    // The same failure again, through the function that logs it: backup_database hands the error
    // back, and the single Failed line counted after both calls shows that it does not write that
    // line itself.
    run(run_backup_once(dir.file("database.db"), dir.file("database.backup.db"), backup_passphrase));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[Backup] Failed: " + dir.file("database.backup.db") +
                                     " - Custom Error: Source database file does not exist: " +
                                     dir.file("database.db") + ", db_size: 0"),
              1u);
    EXPECT_EQ(count_lines(lines, "\"status\":\"Failed\",\"stage\":\"backup\""), 1u);
}

// A copy that fails, of a file that is no database or onto a disk that fills during the copy, keeps
// the previous backup and leaves none of its own files: on a full disk they would hold the room the
// database itself needs.
TEST(Backup, AFailedCopyKeepsThePreviousBackupAndLeavesNoFileOfItsOwn) {
    for (const bool disk_fills : {false, true}) {
        TempDir dir;
        std::string db = dir.file("database.db"), backup = dir.file("database.backup.db");
        std::optional<PooledConnection> live;
        if (disk_fills) {
            auto opened = run(init_single_connection(db, backup_passphrase));
            ASSERT_TRUE(opened) << opened.error().display();
            live = std::move(*opened);
            ASSERT_TRUE(run(seed(*live, 300)));
        } else {
            std::ofstream(db) << std::string(4096, 'q');  // not a database under any key
        }
        std::ofstream(backup) << "previous backup";
        SqlResult<void> r;
        {
            // The inner scope lifts the limit before the checks and before the live pool closes,
            // which may still have to write.
            std::optional<corvo::test_support::FileSizeLimit> limit;
            if (disk_fills) limit.emplace(16384);
            r = run(backup_database(db, backup, backup_passphrase));
        }
        ASSERT_FALSE(r) << disk_fills;
        EXPECT_EQ(read_bytes(backup), "previous backup") << disk_fills;
        // SQLite names the log and shared memory files of a database after it, so the temporary
        // copy can leave three files.
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_FALSE(fs::exists(backup + ".tmp" + suffix)) << disk_fills << suffix;
        if (live) run(live->close_and_wait());
    }
}

TEST(Backup, LoopStartsAtOnceWithoutABackupFile) {
    TempDir dir;
    std::string db = dir.file("database.db"), backup = dir.file("database.backup.db");
    auto live = run(init_single_connection(db, backup_passphrase));
    ASSERT_TRUE(live);
    ASSERT_TRUE(run(seed(*live, 5)));
    ScopedEnv on("KESTO_ENABLE_DATABASE_BACKUP", "1");
    // One hour, far beyond the 60 seconds waited below, so a success seen in that time comes from
    // the copy made at the start.
    ScopedEnv interval("KESTO_DATABASE_BACKUP_INTERVAL", "3600000");
    auto& capture = log_capture();
    capture.clear();
    start_backup_task(db, backup, backup_passphrase);
    EXPECT_TRUE(capture.wait_for("[Backup] Success: " + backup, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(backup));
    run(live->close_and_wait());
}

// An interval longer than the steady clock can count waits that long: as a duration it used to
// wrap round to one already passed, and the copies ran back to back.
TEST(Backup, AHugeIntervalWaitsInsteadOfCopyingBackToBack) {
    TempDir dir;
    std::string db = dir.file("database.db"), backup = dir.file("database.backup.db");
    auto live = run(init_single_connection(db, backup_passphrase));
    ASSERT_TRUE(live);
    ASSERT_TRUE(run(seed(*live, 5)));
    // With a backup in place the loop has to wait an interval before it copies; without one it
    // would start at once, as in the test above.
    std::ofstream(backup) << "previous backup";
    ScopedEnv on("KESTO_ENABLE_DATABASE_BACKUP", "1");
    auto& capture = log_capture();
    // 10000000000000 ms is 10^19 ns, above the signed 64-bit limit of about 9.22 * 10^18; the
    // second value is 2^63, one past that limit as plain milliseconds, and the third is the
    // largest unsigned 64-bit number.
    for (const char* interval : {"10000000000000", "9223372036854775808", "18446744073709551615"}) {
        SCOPED_TRACE(interval);
        ScopedEnv every("KESTO_DATABASE_BACKUP_INTERVAL", interval);
        capture.clear();
        start_backup_task(db, backup, backup_passphrase);
        EXPECT_FALSE(capture.wait_for("[DB] Starting backup", std::chrono::milliseconds(1500)));
        // The task must be gone before the next round, or it could write lines into that round's
        // cleared capture.
        backup_tasks().cancel_all();
        EXPECT_TRUE(backup_tasks().wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(read_bytes(backup), "previous backup");
    }
    run(live->close_and_wait());
}
