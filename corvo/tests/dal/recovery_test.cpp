#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/initializer.hpp"
#include "infrastructure/dal/recovery.hpp"

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace dal_test;

namespace {

const std::string passphrase = "recovery-test";

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An encrypted database holding one note with `body`.
void make_encrypted(const std::string& path, const std::string& phrase, const std::string& body) {
    auto c = Connection::open(path);
    ASSERT_TRUE(c->exec("PRAGMA key = " + derive_db_key(phrase) + "; CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT);"));
    ASSERT_TRUE(c->execute({"INSERT INTO note(body) VALUES (?)", {body}}));
}

DatabaseInitializer initializer_for(const TempDir& dir) {
    DatabaseInitializer init;
    init.db_path = dir.file("database.db");
    init.backup_db_path = dir.file("database.backup.db");
    init.recovery_db_path = dir.file("database.recovery.db");
    init.key = passphrase;
    return init;
}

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
    write(target + "-wal", "old wal");
    write(target + "-shm", "old shm");
    ASSERT_TRUE(replace_database_files(source, target));
    EXPECT_EQ(read_bytes(target), "new main");
    EXPECT_FALSE(fs::exists(target + "-wal"));
    EXPECT_FALSE(fs::exists(target + "-shm"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(mode_bits(target), 0600u);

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
    auto r = replace_database_files(source, target);
    ::chmod(dir.path.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlError::Kind::custom);
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(read_bytes(source), "new");
}

TEST(DatabaseFiles, ResetLeavesAnEmptyPrivateFile) {
    TempDir dir;
    std::string path = dir.file("x/y/z.db");
    ASSERT_TRUE(reset_database_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(mode_bits(path), 0600u);
    write(path, "data");
    write(path + "-wal", "wal");
    ASSERT_TRUE(reset_database_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(DatabaseInitializer, WrongKeyIsNotCorruptionTheFileMovesAsideAndTheRecoveryCopyServes) {
    if (agent_db_connection_is_set()) GTEST_SKIP() << "needs a process of its own";
    TempDir dir;
    auto init = initializer_for(dir);
    make_encrypted(init.db_path, "someone else's key", "live row");
    const std::string live = read_bytes(init.db_path);
    make_encrypted(init.recovery_db_path, passphrase, "recovered row");
    write(init.recovery_db_path + "-wal", "");

    auto& capture = log_capture();
    capture.clear();
    auto result = run(initialize_with_recovery(init));
    ASSERT_TRUE(result) << result.error().display();

    EXPECT_FALSE(fs::exists(init.recovery_db_path));
    auto aside = aside_files(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), live);
    auto rows = run(agent_db_connection().query_rows({"SELECT body FROM note", {}}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().get_text("body"), "recovered row");
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] Starting database recovery using backup mode"), 1u);
    EXPECT_EQ(count_lines(lines, "[Telemetry] event kesto_corvo_db_init params={\"error\":\"\",\"status\":0,"
                                 "\"stage\":\"init\",\"customMachineId\":\"unknown_machine_id\"}"),
              1u);
    EXPECT_EQ(count_lines(lines, "[Backup] Database backup is disabled"), 1u);
}

TEST(DatabaseInitializer, NoRecoveryCopyLeavesTheLiveFileAndFailsAsRecoveryFailed) {
    TempDir dir;
    auto init = initializer_for(dir);
    write(init.db_path, std::string(8192, '\x5a'));
    const std::string live = read_bytes(init.db_path);
    auto& capture = log_capture();
    capture.clear();
    auto result = run(initialize_with_recovery(init));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InitializerError::Kind::RecoveryFailed);
    EXPECT_TRUE(result.error().display().starts_with("original error: ")) << result.error().display();
    EXPECT_TRUE(result.error().display().ends_with(", recover database failed, Custom Error: Backup database file not found"));
    EXPECT_EQ(read_bytes(init.db_path), live);
    EXPECT_TRUE(aside_files(dir).empty());
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[Corvo Server] Failed to recover database: Custom Error: Backup database file not found"), 1u);
    EXPECT_EQ(count_lines(lines, "\"status\":1,\"stage\":\"recover\""), 1u);
}

TEST(DatabaseInitializer, UnopenableRecoveryCopyFailsAsReinitFailed) {
    TempDir dir;
    auto init = initializer_for(dir);
    write(init.db_path, std::string(8192, '\x5a'));
    write(init.recovery_db_path, std::string(8192, '\x3c'));
    auto& capture = log_capture();
    capture.clear();
    auto result = run(initialize_with_recovery(init));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InitializerError::Kind::ReinitFailed);
    EXPECT_TRUE(result.error().display().starts_with("error after recover, original error: "));
    EXPECT_EQ(read_bytes(init.db_path), std::string(8192, '\x3c'));
    EXPECT_EQ(aside_files(dir).size(), 1u);
    EXPECT_EQ(count_lines(capture.lines(), "\"status\":1,\"stage\":\"init_after_recover\""), 1u);
}
