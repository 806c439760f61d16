/*
 * Checks the moving and resetting of database files with their -wal and -shm companions, and a
 * start that falls back to a recovery copy when the live database does not open. The file tests
 * use short texts in place of databases and compare bytes, modes and error messages. The start
 * tests build encrypted files in a temporary folder, run initialize_with_recovery on them, then
 * check the rows served, the files left on disk and the log lines. The log capture and the
 * recovery state are reached through free functions and outlive a test, so lines are counted only
 * after a clear and a begun recovery must be ended.
 */
#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/initializer.hpp"
#include "infrastructure/dal/recovery.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

using namespace corvo::dal;
using namespace dal_test;

namespace {

const std::string recovery_passphrase = "recovery-test";

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line reads them. Existing content is replaced, and a failed write goes unreported.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An encrypted database holding one note with each of `bodies`.
void make_encrypted(const std::string& path, const std::string& phrase, std::vector<std::string> bodies) {
    auto c = open_keyed(path, derive_db_key(phrase), true);
    // ASSERT needs a function returning void and leaves only this one: the calling test carries on
    // after a failure here.
    ASSERT_TRUE(c && c->exec("CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT);"));
    // Ids rise in the order of the bodies, which is the order note_bodies reads them back in.
    for (auto& body : bodies) ASSERT_TRUE(c->execute({"INSERT INTO note(body) VALUES (?)", {body}}));
}

// Returns a value, so it can only use EXPECT: a failed query marks the test failed and gives an
// empty list. A body without text reads as "?", which keeps the row visible in the comparison.
std::vector<std::string> note_bodies(const AgentDbConnection& db) {
    std::vector<std::string> out;
    auto rows = run(db.query_rows({"SELECT body FROM note ORDER BY id", {}}));
    EXPECT_TRUE(rows);
    if (rows)
        for (const auto& r : *rows) out.push_back(r.get_text("body").value_or("?"));
    return out;
}

// Only fills in names, no file is created: each test decides which of them exist. The key is the
// passphrase itself, while make_encrypted derives the file key from the same phrase.
DatabaseInitializer initializer_for(const TempDir& dir) {
    DatabaseInitializer init;
    init.db_path = dir.file("database.db");
    init.backup_db_path = dir.file("database.backup.db");
    init.recovery_db_path = dir.file("database.recovery.db");
    init.key = recovery_passphrase;
    return init;
}

// Matches by prefix, so a companion kept under the same name would be counted too. Sorted because
// directory iteration has no fixed order.
std::vector<std::string> aside_files(const TempDir& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path))
        if (e.path().filename().string().starts_with("database.db.failed-")) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(DatabaseFiles, ReplaceMovesTheWholeSetAndDropsStaleCompanions) {
    TempDir dir;
    std::string source = dir.file("s.db"), target = dir.file("t.db");
    write(source, "new main");
    write(target, "old main");
    // SQLite finds a write-ahead log by its name beside the main file, so one left from the old
    // main would be taken for the new one's.
    write(target + "-wal", "old wal");
    write(target + "-shm", "old shm");
    ASSERT_TRUE(replace_database_files(source, target));
    EXPECT_EQ(read_bytes(target), "new main");
    EXPECT_FALSE(fs::exists(target + "-wal"));
    EXPECT_FALSE(fs::exists(target + "-shm"));
    EXPECT_FALSE(fs::exists(source));
    // The write helper asks for no particular mode, so the private mode is expected from the
    // replace itself.
    EXPECT_EQ(mode_bits(target), 0600u);

    // Second round, now with a companion on the source side: it has to travel with its main file,
    // since committed rows may exist only there.
    write(source, "main 2");
    write(source + "-wal", "wal 2");
    ASSERT_TRUE(replace_database_files(source, target));
    EXPECT_EQ(read_bytes(target + "-wal"), "wal 2");
    EXPECT_EQ(mode_bits(target + "-wal"), 0600u);
    EXPECT_FALSE(fs::exists(source + "-wal"));
}

TEST(DatabaseFiles, ReplaceInReadOnlyFolderFailsAndChangesNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir dir;
    std::string source = dir.file("s.db"), target = dir.file("t.db");
    write(source, "new");
    write(target, "old");
    ::chmod(dir.path.c_str(), 0500);
    // The result is only stored here. The folder gets its write permission back before the first
    // ASSERT, which could otherwise leave the test with a folder whose entries cannot be removed.
    auto r = replace_database_files(source, target);
    ::chmod(dir.path.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlError::Kind::custom);
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(read_bytes(source), "new");
}

TEST(DatabaseFiles, ResetLeavesAnEmptyPrivateFile) {
    TempDir dir;
    // Neither x nor x/y exists yet, so the first reset also has to create the parent folders.
    std::string path = dir.file("x/y/z.db");
    ASSERT_TRUE(reset_database_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(mode_bits(path), 0600u);
    // The same path again, now with content and a log: the reset must empty the one and remove the
    // other.
    write(path, "data");
    write(path + "-wal", "wal");
    ASSERT_TRUE(reset_database_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(DatabaseInitializer, AnUnreadableDatabaseMovesAsideTheRecoveryCopyServesAndAnErrorNamesTheKeptFile) {
    TempDir dir;
    auto init = initializer_for(dir);
    make_encrypted(init.db_path, "someone else's key", {"live row"});
    // Taken before the start, so the file kept aside can be shown to be the same bytes and not a
    // rewritten database.
    const std::string live = read_bytes(init.db_path);
    make_encrypted(init.recovery_db_path, recovery_passphrase, {"recovered row"});
    // An empty log holds no frames and so changes no rows, but it gives the recovery copy a
    // companion that the move has to cope with.
    write(init.recovery_db_path + "-wal", "");

    auto& capture = log_capture();
    capture.clear();
    auto db = run(initialize_with_recovery(init));
    ASSERT_TRUE(db) << db.error().display();

    EXPECT_FALSE(fs::exists(init.recovery_db_path));
    auto aside = aside_files(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), live);
    EXPECT_EQ(note_bodies(*db), std::vector<std::string>{"recovered row"});
    run(db->close_and_wait());
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] Starting database recovery using backup mode"), 1u);
    // The path found on disk is joined to the expected text, so the line counts only if it names
    // the file that was really kept.
    EXPECT_EQ(count_lines(lines, "its recovery copy is served instead and the database that did not open is kept at " +
                                     aside[0]),
              1u);
    // The expected text stops before the measured time, which differs from run to run.
    EXPECT_EQ(count_lines(lines, "\"name\":\"kesto_corvo_db_init\",\"type\":\"event\",\"metrics\":{\"cost_time\":"),
              1u);
    EXPECT_EQ(count_lines(lines, "\"categories\":{\"error\":\"\",\"status\":\"Success\",\"stage\":\"init\","
                                 "\"customMachineId\":\"unknown_machine_id\"}"),
              1u);
    EXPECT_EQ(count_lines(lines, "[Backup] Database backup is disabled"), 1u);
}

// A plain recovery copy opens (the open encrypts it), so it is proven as one under the key is.
TEST(DatabaseInitializer, APlainRecoveryCopyIsServedEncrypted) {
    TempDir dir;
    auto init = initializer_for(dir);
    make_encrypted(init.db_path, "someone else's key", {"live row"});
    {
        // Opened without a key, so the file is plain. The block closes the connection before the
        // start moves the file.
        auto plain = Connection::open(init.recovery_db_path, true);
        ASSERT_TRUE(plain && plain->exec("CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT);"
                                         "INSERT INTO note(body) VALUES ('plain row');"));
    }
    auto db = run(initialize_with_recovery(init));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(note_bodies(*db), std::vector<std::string>{"plain row"});
    run(db->close_and_wait());
    EXPECT_FALSE(has_plain_header(init.db_path));  // encrypted now
    EXPECT_EQ(aside_files(dir).size(), 1u);
}

TEST(DatabaseInitializer, AWrongKeyLosesNothingAndTheRightKeyServesTheNewestRows) {
    TempDir dir;
    auto init = initializer_for(dir);
    // The live file has one row more than the copy, so the rows read at the end tell which of the
    // two was served.
    make_encrypted(init.db_path, recovery_passphrase, {"old row", "newest row"});
    make_encrypted(init.recovery_db_path, recovery_passphrase, {"old row"});
    const std::string live = read_bytes(init.db_path), recovery = read_bytes(init.recovery_db_path);

    // Only the key differs: both starts work on the same paths, and the second finds whatever the
    // first left behind.
    auto wrong = init;
    wrong.key = "a wrong passphrase";
    auto& capture = log_capture();
    capture.clear();
    auto failed = run(initialize_with_recovery(wrong));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, InitializerError::Kind::KeyRejected);
    EXPECT_TRUE(failed.error().display().starts_with("the database key does not open the database " + init.db_path +
                                                     " nor its recovery copy " + init.recovery_db_path +
                                                     "; both files are left as they were"))
        << failed.error().display();
    EXPECT_EQ(read_bytes(init.db_path), live);
    EXPECT_EQ(read_bytes(init.recovery_db_path), recovery);
    EXPECT_TRUE(aside_files(dir).empty());
    EXPECT_EQ(count_lines(capture.lines(), "\"status\":\"Failed\",\"stage\":\"init_after_recover\""), 1u);
    // the copy was proven before anything moved: nothing was moved aside even for a while
    EXPECT_EQ(count_lines(capture.lines(), "[DB] Moved the database that failed to open aside"), 0u);

    auto db = run(initialize_with_recovery(init));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(note_bodies(*db), (std::vector<std::string>{"old row", "newest row"}));
    // The live file opened this time, so the copy was not used up as it is when a recovery moves
    // it into place.
    EXPECT_TRUE(fs::exists(init.recovery_db_path));
    run(db->close_and_wait());
}

// BP_Shutdown's stop, asked while the open after a recovery waits for a lock on the copy: once the
// open ends, the original files go back and the start fails as stopped.
TEST(DatabaseInitializer, AStopDuringTheOpenAfterARecoveryPutsTheOriginalFilesBack) {
    TempDir dir;
    auto init = initializer_for(dir);
    make_encrypted(init.db_path, "someone else's key", {"live row"});
    const std::string live = read_bytes(init.db_path);
    make_encrypted(init.recovery_db_path, recovery_passphrase, {"recovered row"});
    // a writer of the copy holds it: the copy reads, but the open after the move waits
    std::optional<Connection> holder;
    {
        auto opened = open_keyed(init.recovery_db_path, derive_db_key(recovery_passphrase), false);
        ASSERT_TRUE(opened && opened->exec("BEGIN IMMEDIATE; INSERT INTO note(body) VALUES ('held');"));
        // Moved out of the block so that the open transaction, and its lock, last until the
        // rollback below.
        holder.emplace(std::move(*opened));
    }

    auto& capture = log_capture();
    capture.clear();
    // Runs on the runtime's threads, leaving this one free to follow the log and release the lock
    // while the start waits.
    auto started = boost::asio::co_spawn(corvo::base::task_runtime().executor(), initialize_with_recovery(init),
                                         boost::asio::use_future);
    ASSERT_TRUE(capture.wait_for("[DB] Moved the database that failed to open aside", std::chrono::seconds(30)));
    // The stop blocks until the recovery ends, and that needs the lock this thread still holds.
    // Called directly, it would sit here until its 60 seconds ran out.
    auto stopped = std::async(std::launch::async, [] { return stop_database_recovery(std::chrono::seconds(60)); });
    // The lock may go only once the stop is under way. Released earlier, the open could finish
    // first and the start would succeed instead of ending as stopped.
    ASSERT_TRUE(capture.wait_for("[DB] Stopping the database recovery under way", std::chrono::seconds(30)));
    ASSERT_TRUE(holder->exec("ROLLBACK;"));
    holder.reset();

    EXPECT_TRUE(stopped.get());
    auto result = started.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InitializerError::Kind::Stopped);
    EXPECT_TRUE(result.error().display().starts_with("the start was stopped during the recovery of the database " +
                                                     init.db_path))
        << result.error().display();
    // The live file is back under its own name byte for byte, although the log showed it had been
    // moved aside.
    EXPECT_EQ(read_bytes(init.db_path), live);
    EXPECT_TRUE(fs::exists(init.recovery_db_path));
    EXPECT_TRUE(aside_files(dir).empty());
    // no recovery under way any more: a later stop returns at once
    EXPECT_TRUE(stop_database_recovery(std::chrono::milliseconds(0)));
}

// The stop waits no longer than its limit for a recovery that does not end.
TEST(DatabaseInitializer, AStopGivesUpAtItsLimit) {
    // Marks a recovery as under way with no work behind it, so nothing ends it before the 20 ms
    // are over.
    begin_recovery();
    EXPECT_FALSE(stop_database_recovery(std::chrono::milliseconds(20)));
    // Giving up does not withdraw the request: it stands until end_recovery clears it, which also
    // keeps it from reaching the tests that follow.
    EXPECT_TRUE(recovery_stop_requested());
    end_recovery();
    EXPECT_FALSE(recovery_stop_requested());
    EXPECT_TRUE(stop_database_recovery(std::chrono::milliseconds(0)));
}

TEST(DatabaseInitializer, NoRecoveryCopyLeavesTheLiveFileAndFailsAsRecoveryFailed) {
    TempDir dir;
    auto init = initializer_for(dir);
    // One repeated byte is no database under any key, so the open fails whatever the passphrase.
    write(init.db_path, std::string(8192, '\x5a'));
    const std::string live = read_bytes(init.db_path);
    auto& capture = log_capture();
    capture.clear();
    auto result = run(initialize_with_recovery(init));
    ASSERT_FALSE(result);
    // A missing copy is told apart from one that exists but does not open, which gives
    // KeyRejected.
    EXPECT_EQ(result.error().kind, InitializerError::Kind::RecoveryFailed);
    EXPECT_TRUE(result.error().display().starts_with("original error: ")) << result.error().display();
    // The message carries both causes, the failed open first and the failed recovery last, so its
    // two ends are checked and the open's own text between them is left free.
    EXPECT_TRUE(result.error().display().ends_with(", recover database failed, Custom Error: Backup database file not found"));
    EXPECT_EQ(read_bytes(init.db_path), live);
    EXPECT_TRUE(aside_files(dir).empty());
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[Corvo Server] Failed to recover database: Custom Error: Backup database file not found"), 1u);
    EXPECT_EQ(count_lines(lines, "\"status\":\"Failed\",\"stage\":\"recover\""), 1u);
}

TEST(DatabaseInitializer, NeitherFileOpensBothStayWhereTheyWere) {
    TempDir dir;
    auto init = initializer_for(dir);
    write(init.db_path, std::string(8192, '\x5a'));
    // A different filler from the live file's, so that swapped files would show in the byte
    // comparison.
    write(init.recovery_db_path, std::string(8192, '\x3c'));
    auto result = run(initialize_with_recovery(init));
    ASSERT_FALSE(result);
    // Damaged content is reported just as a wrong key is: in both cases neither file opens under
    // the key given.
    EXPECT_EQ(result.error().kind, InitializerError::Kind::KeyRejected);
    EXPECT_EQ(read_bytes(init.db_path), std::string(8192, '\x5a'));
    EXPECT_EQ(read_bytes(init.recovery_db_path), std::string(8192, '\x3c'));
    EXPECT_TRUE(aside_files(dir).empty());
}

TEST(DatabaseFiles, FileSystemErrorsNameThePath) {
    TempDir dir;
    // A regular file where a folder is needed makes the reset fail for root too, unlike the folder
    // permissions used above.
    const std::string blocker = dir.file("plain-file");
    write(blocker, "x");
    auto reset = reset_database_file(blocker + "/sub/database.db");
    ASSERT_FALSE(reset);
    EXPECT_NE(reset.error().message.find(blocker + "/sub"), std::string::npos) << reset.error().message;
    auto chmod = make_private(dir.file("missing.db"));
    ASSERT_FALSE(chmod);
    EXPECT_NE(chmod.error().message.find(dir.file("missing.db")), std::string::npos) << chmod.error().message;
    write(dir.file("s.db"), "s");
    // The target's folder does not exist and the replace does not create it, whereas the reset
    // makes its parents. The error must name both ends of the move.
    auto moved = replace_database_files(dir.file("s.db"), dir.file("no-such-folder/t.db"));
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message.find(dir.file("s.db")), std::string::npos) << moved.error().message;
    EXPECT_NE(moved.error().message.find(dir.file("no-such-folder/t.db")), std::string::npos);
}
