/*
 * Writes a small table through a keyed connection, then looks at the same file from outside: first
 * as raw bytes, then through a second connection that sets no key. Both looks have to fail to find
 * a plain database. The first connection lives in a block of its own, so it is gone before the
 * file is read.
 */
#include "infrastructure/dal/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace corvo::dal;

TEST(Sqlite, EncryptedFileIsUnreadableWithoutItsKey) {
    auto dir = std::filesystem::temp_directory_path() / ("corvo-sqlite-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "t.db").string();
    std::filesystem::remove(path);
    {
        auto c = Connection::open(path);
        ASSERT_TRUE(c);
        auto v = c->query_first({"PRAGMA cipher_version", {}});
        ASSERT_TRUE(v && *v) << "not built with SQLCipher";
        ASSERT_TRUE(c->exec("PRAGMA key = \"x'" + std::string(64, 'a') + "'\";"));
        ASSERT_TRUE(c->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); ALTER TABLE t ADD COLUMN x INT;"
                            "ALTER TABLE t DROP COLUMN x; ALTER TABLE t RENAME COLUMN name TO title;"));
        auto r = c->execute({"INSERT INTO t(title) VALUES (?)", {std::string("a'b")}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rows_affected, 1u);
        auto rows = c->query({"SELECT id, title FROM t WHERE title = ?", {std::string("a'b")}});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().get_text("title"), "a'b");
    }
    std::ifstream f(path, std::ios::binary);
    std::string head(16, '\0');
    f.read(head.data(), 16);
    // The explicit length keeps the closing zero byte. Without it the literal would give 15
    // characters, which differ from the 16 of head whatever the file held.
    EXPECT_NE(head, std::string("SQLite format 3\0", 16));
    auto c = Connection::open(path);
    ASSERT_TRUE(c);
    auto denied = c->query({"SELECT count(*) FROM t", {}});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, SQLITE_NOTADB);
    EXPECT_EQ(SqlError::custom("x").display(), "Custom Error: x");
    std::filesystem::remove_all(dir);
}
