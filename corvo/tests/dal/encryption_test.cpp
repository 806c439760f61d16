#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/encryption.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace corvo::dal;
using namespace dal_test;

namespace {

const DbKey key = derive_db_key("encryption-test");

std::int64_t count_notes(Connection& c) {
    auto row = c.query_first({"SELECT count(*) AS n FROM note", {}});
    if (!row || !*row) return -1;
    return (*row)->get_int("n").value_or(-1);
}

std::optional<bool> probe(const std::string& path) {
    auto r = run(is_database_encrypted(path, false));
    if (!r) return std::nullopt;
    return *r;
}

}  // namespace

TEST(EnsureDatabaseFile, CreatesFoldersAndPrivateEmptyFileOnlyWhenMissing) {
    TempDir dir;
    std::string path = dir.file("a/b/database.db");
    auto created = run(ensure_database_file(path));
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(mode_bits(path), 0600u);

    // An existing set keeps its bytes and is made private.
    std::ofstream(path) << "keep";
    std::ofstream(path + "-wal") << "wal";
    std::ofstream(path + "-shm") << "shm";
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0644);
    auto again = run(ensure_database_file(path));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(read_bytes(path), "keep");
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_bits(path + suffix), 0600u) << suffix;
}

TEST(EnsureDatabaseFile, AnEmptyFileIsANewDatabase) {
    // Another process starting at the same moment may have just created the file and be opening
    // it: it is taken as new (nothing to encrypt in place), its bytes and name left as they are.
    TempDir dir;
    std::string path = dir.file("database.db");
    std::ofstream(path).flush();
    ::chmod(path.c_str(), 0644);
    auto inode = [&path] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    auto existed = run(ensure_database_file(path));
    ASSERT_TRUE(existed);
    EXPECT_FALSE(*existed);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(mode_bits(path), 0600u);
}

TEST(EnsureDatabaseFile, WhatIsNoRegularFileIsRefusedAndKeepsItsMode) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    struct Case {
        const char* name;
        std::string target;
        unsigned mode;
    };
    for (const Case& c : {Case{"folder", folder, 0755u}, Case{"fifo", fifo, 0644u}, Case{"link-to-fifo", fifo, 0644u}}) {
        const std::string path = dir.file(std::string(c.name) + ".db");
        if (std::string_view(c.name).starts_with("link")) fs::create_symlink(c.target, path);
        else fs::rename(c.target, path);
        auto r = run(ensure_database_file(path));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), "Custom Error: cannot restrict the permissions of " + path + ": not a regular file")
            << c.name;
        EXPECT_EQ(mode_bits(path), c.mode) << c.name;
        if (!std::string_view(c.name).starts_with("link")) fs::rename(path, c.target);
    }
}

TEST(EncryptionProbe, WaitsForAnotherConnectionsLock) {
    // A plain database locked by another connection for a moment (another process at its start)
    // is still found plain, not reported as an error.
    TempDir dir;
    std::string path = dir.file("plain.db");
    make_plain_database(path, 2);
    auto holder = Connection::open(path);
    ASSERT_TRUE(holder && holder->exec("BEGIN EXCLUSIVE; INSERT INTO note(body) VALUES ('held');"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->exec("COMMIT;");
    });
    const auto found = probe(path);
    release.join();
    EXPECT_EQ(found, std::optional<bool>(false));
    EXPECT_EQ(count_notes(*holder), 3);
}

TEST(EncryptionProbe, PlainEncryptedAndUnknown) {
    TempDir dir;
    std::string plain = dir.file("plain.db"), empty = dir.file("empty.db"), encrypted = dir.file("enc.db");
    make_plain_database(plain, 2);
    std::ofstream(empty).flush();
    {
        auto c = open_keyed(encrypted, derive_db_key("any other key"), true);
        ASSERT_TRUE(c && c->exec("CREATE TABLE t(x);"));
    }
    EXPECT_EQ(probe(plain), std::optional<bool>(false));
    EXPECT_EQ(probe(empty), std::optional<bool>(false));
    EXPECT_EQ(probe(encrypted), std::optional<bool>(true));

    // Not readable at all: neither plain nor encrypted.
    fs::create_directories(dir.file("folder.db"));
    auto unknown = run(is_database_encrypted(dir.file("folder.db"), false));
    EXPECT_FALSE(unknown);
}

TEST(EncryptInPlace, KeepsRowsAndLeavesNoPlainTraces) {
    TempDir dir;
    std::string path = dir.file("it's here.db");  // a quote in the path
    make_plain_database(path, 25);
    ::chmod(path.c_str(), 0600);
    // Stray plain companions and a leftover temporary file of an earlier attempt.
    std::ofstream(path + "-wal") << "plain wal bytes";
    std::ofstream(path + "-shm") << "plain shm bytes";
    std::ofstream(path + ".temp") << "leftover";
    std::ofstream(path + "?mode=rwc") << "";

    auto done = run(encrypt_existing_database(path, key, true));
    ASSERT_TRUE(done) << done.error().display();

    EXPECT_FALSE(has_plain_header(path));
    EXPECT_EQ(mode_bits(path), 0600u);
    for (const char* gone : {"-wal", "-shm", ".temp", "?mode=rwc"}) EXPECT_FALSE(fs::exists(path + gone)) << gone;
    EXPECT_EQ(probe(path), std::optional<bool>(true));

    auto c = open_keyed(path, key);
    ASSERT_TRUE(c);
    EXPECT_EQ(count_notes(*c), 25);
    auto wrong = open_keyed(path, derive_db_key("another"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(count_notes(*wrong), -1);
}

TEST(EncryptInPlace, FailureIsReportedAndLeavesTheOriginalUntouched) {
    TempDir dir;
    std::string path = dir.file("database.db");
    make_plain_database(path, 3);
    const std::string before = read_bytes(path);

    if (::geteuid() != 0) {
        // The temporary file cannot be made: read-only folder (root ignores the mode).
        ::chmod(dir.path.c_str(), 0500);
        auto done = run(encrypt_existing_database(path, key, false));
        ::chmod(dir.path.c_str(), 0700);
        EXPECT_FALSE(done);
        EXPECT_EQ(read_bytes(path), before);
    }
    {
        // The database is in use by a writer that holds its log: the checkpoint cannot finish.
        auto other = Connection::open(path);
        ASSERT_TRUE(other->exec("PRAGMA journal_mode=WAL; INSERT INTO note(body) VALUES ('w');"
                                "PRAGMA wal_checkpoint(TRUNCATE);"));
        auto reader = Connection::open(path);
        ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM note;"));
        ASSERT_TRUE(other->exec("INSERT INTO note(body) VALUES ('after the reader');"));
        const std::string main_before = read_bytes(path), wal_before = read_bytes(path + "-wal");
        auto done = run(encrypt_existing_database(path, key, false));
        EXPECT_FALSE(done);
        EXPECT_EQ(read_bytes(path), main_before);
        EXPECT_EQ(read_bytes(path + "-wal"), wal_before);
        EXPECT_FALSE(fs::exists(path + ".temp"));
        reader->exec("COMMIT;");
    }
    {
        // Without a key nothing is written.
        auto done = run(encrypt_existing_database(path, DbKey{}, false));
        EXPECT_FALSE(done);
        auto c = Connection::open(path);
        EXPECT_EQ(count_notes(*c), 5);
    }
}
