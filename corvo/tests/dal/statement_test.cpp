// Statements kept for reuse by a connection, rows read one at a time, and records read by column
// position.

#include "helpers.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/dal/model/entity.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace corvo::dal;
using namespace corvo::dal::model;
using namespace dal_test;

namespace {

// The order of the members matters: path is built from dir, so dir must come first, and since
// members are destroyed in reverse, conn goes before the directory that holds its file.
struct Table {
    TempDir dir;
    std::string path = dir.file("t.db");
    Connection conn;
    Table() {
        auto c = Connection::open(path);
        EXPECT_TRUE(c);
        conn = std::move(*c);
        // UNIQUE on name lets a repeated insert fail on purpose, and WAL mode gives
        // ClosingReallyClosesTheConnection a log file to look for.
        EXPECT_TRUE(conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"));
    }
    // Gathers the name column in row order. A failed query is recorded as a test failure and
    // yields an empty list, so the caller goes on; a name that cannot be read as text shows up as
    // "?" instead of vanishing from the list.
    std::vector<std::string> names(const std::string& sql, std::vector<SqlValue> params = {}) {
        std::vector<std::string> out;
        auto rows = conn.query({sql, std::move(params)});
        EXPECT_TRUE(rows) << rows.error().display();
        if (rows)
            for (auto& r : *rows) out.push_back(r.get_text("name").value_or("?"));
        return out;
    }
};

}  // namespace

// The same text runs again with other values, inside a read of its own rows, after a failure and
// after the table changed; a table whose statements were used can still be dropped.
TEST(KeptStatements, RepeatsNestingFailuresAndSchemaChanges) {
    Table t;
    const std::string insert = "INSERT INTO t(name) VALUES (?)";
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(t.conn.execute({insert, {std::string(name)}}));
    auto refused = t.conn.execute({insert, {std::string("b")}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("UNIQUE"), std::string::npos);
    // A statement left in its failed state would spoil this insert. The refused row left nothing
    // behind, so after a, b and c with the ids 1 to 3, d gets id 4.
    ASSERT_TRUE(t.conn.execute({insert, {std::string("d")}}));

    const std::string select = "SELECT name FROM t WHERE id >= ? ORDER BY id";
    EXPECT_EQ(t.names(select, {std::int64_t{3}}), (std::vector<std::string>{"c", "d"}));
    // The text just run, now with 1 bound in place of 3. A value kept from the first run would
    // give c and d again.
    EXPECT_EQ(t.names(select, {std::int64_t{1}}), (std::vector<std::string>{"a", "b", "c", "d"}));

    std::vector<std::string> outer;
    // While the outer read stands on a row, the callback runs the same text with another value. If
    // both shared one statement, the inner run would reset the outer one; instead the outer read
    // delivers b, c and d, and each inner read gives d.
    auto read = t.conn.query_each({select, {std::int64_t{2}}}, [&](Row& row) {
        outer.push_back(row.get_text("name").value_or("?"));
        EXPECT_EQ(t.names(select, {std::int64_t{4}}), (std::vector<std::string>{"d"}));
        return true;
    });
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(outer, (std::vector<std::string>{"b", "c", "d"}));

    const std::string all = "SELECT * FROM t WHERE id = ?";
    auto before = t.conn.query_first({all, {std::int64_t{1}}});
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->values.size(), 2u);
    ASSERT_TRUE(t.conn.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'"));
    auto after = t.conn.query_first({all, {std::int64_t{1}}});
    ASSERT_TRUE(after && *after) << (after ? "" : after.error().display());
    // SELECT * has to be expanded again after the ALTER TABLE: with the column list of the first
    // run the row would still have two values and no extra. The row is older than the column, so
    // it shows the default x.
    EXPECT_EQ((*after)->get_text("extra"), "x");

    // SQLite refuses to drop a table while a SELECT on the same connection is still in progress,
    // so this succeeds only if the earlier reads, query_first included, were reset.
    ASSERT_TRUE(t.conn.exec("DROP TABLE t"));
    auto gone = t.conn.query({select, {std::int64_t{1}}});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message.find("no such table"), std::string::npos);
}

// Closing finalizes the kept statements, so the connection really closes: as the last one, it
// folds the write-ahead log back and removes it.
TEST(KeptStatements, ClosingReallyClosesTheConnection) {
    Table t;
    ASSERT_TRUE(t.conn.execute({"INSERT INTO t(name) VALUES (?)", {std::string("a")}}));
    ASSERT_TRUE(t.conn.query({"SELECT name FROM t", {}}));
    // Checked first, because otherwise the check at the end would also pass if the log had never
    // been written.
    ASSERT_TRUE(fs::exists(t.path + "-wal"));

    // A moved connection takes its statements along.
    Connection moved = std::move(t.conn);
    // The source of the move tests false. Had it kept a hold on the database, closing moved would
    // not close the last connection and the log would stay.
    EXPECT_FALSE(t.conn);
    auto rows = moved.query({"SELECT name FROM t", {}});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);

    moved.close();
    EXPECT_FALSE(fs::exists(t.path + "-wal"));
}

TEST(QueryEach, RowsComeOneAtATimeAndMayBeTakenApart) {
    Table t;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(t.conn.execute({"INSERT INTO t(name) VALUES (?)", {"name-" + std::to_string(i)}}));
    std::vector<std::string> taken;
    auto all = t.conn.query_each({"SELECT id, name FROM t ORDER BY id", {}}, [&](Row& row) {
        // The row comes by non-const reference, so its values may be moved out; at(1) is name, the
        // second column of the select list. Five full names show that emptying one row does no
        // harm to the next.
        taken.push_back(std::move(std::get<std::string>(*row.at(1))));
        return true;
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(taken, (std::vector<std::string>{"name-0", "name-1", "name-2", "name-3", "name-4"}));

    int seen = 0;
    // Returning false ends the read: the first row gives 1 < 2 and goes on, the second gives 2 < 2
    // and stops, so three of the five rows are not delivered. Stopping early counts as success.
    auto stopped = t.conn.query_each({"SELECT id FROM t ORDER BY id", {}}, [&](Row&) { return ++seen < 2; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(seen, 2);
    // The stopped statement holds nothing open: the table can be written.
    ASSERT_TRUE(t.conn.exec("DELETE FROM t"));

    auto broken = t.conn.query_each({"SELECT missing_column FROM t", {}}, [](Row&) { return true; });
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("no such column"), std::string::npos) << broken.error().message;
}

// Records read by position match those read by name, whatever the order of the select list, and
// a reader finds the positions again when the rows come from another statement.
TEST(ColumnPositions, ReadByPositionInAnySelectOrder) {
    TempDir dir;
    auto c = Connection::open(dir.file("m.db"));
    ASSERT_TRUE(c);
    // The defaults 1, 2 and 0 differ, so a mix-up among the three integer columns shows in the
    // values.
    ASSERT_TRUE(c->exec("CREATE TABLE chat_message_task(id INTEGER PRIMARY KEY, message_id TEXT, task_id TEXT, "
                        "content TEXT, summary TEXT, created_at INTEGER DEFAULT 1, updated_at INTEGER DEFAULT 2, "
                        "deleted_at INTEGER DEFAULT 0);"
                        "INSERT INTO chat_message_task(message_id, task_id, content, summary) VALUES "
                        "('m1', 't1', '{}', 's1'), ('m2', 't2', '[]', 's2');"));
    auto declared = c->query({"SELECT * FROM chat_message_task ORDER BY id", {}});
    // The table's column order reversed, plus a column the table does not have, which must not
    // disturb the others.
    auto reversed = c->query({"SELECT deleted_at, updated_at, created_at, summary, content, task_id, message_id, id, "
                              "7 AS other FROM chat_message_task ORDER BY id",
                              {}});
    ASSERT_TRUE(declared && reversed);
    auto expected = from_rows<ChatMessageTask>(*declared);
    auto by_position = from_rows<ChatMessageTask>(std::move(*reversed));
    ASSERT_TRUE(expected && by_position) << (by_position ? "" : by_position.error().display());
    ASSERT_EQ(by_position->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*by_position)[i].id, (*expected)[i].id);
        EXPECT_EQ((*by_position)[i].deleted_at, 0);
        EXPECT_EQ((*by_position)[i].message_id, (*expected)[i].message_id);
        EXPECT_EQ((*by_position)[i].task_id, (*expected)[i].task_id);
        EXPECT_EQ((*by_position)[i].content, (*expected)[i].content);
        EXPECT_EQ((*by_position)[i].summary, (*expected)[i].summary);
        EXPECT_EQ((*by_position)[i].created_at, 1);
        EXPECT_EQ((*by_position)[i].updated_at, 2);
    }
    EXPECT_EQ((*by_position)[1].summary, "s2");

    // One reader takes rows of two layouts. In the first, task_id is at position 2; in the second
    // it is at 5 and position 2 holds created_at, so positions kept from the first would hand the
    // integer 1 to a text field.
    RowReader<ChatMessageTask> reader;
    auto first = c->query({"SELECT * FROM chat_message_task WHERE id = 1", {}});
    auto second = c->query({"SELECT deleted_at, updated_at, created_at, summary, content, task_id, message_id, id FROM "
                            "chat_message_task WHERE id = 2",
                            {}});
    ASSERT_TRUE(first && second) << (first ? second.error().display() : first.error().display());
    auto one = reader(first->front());
    auto two = reader(second->front());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->task_id, "t1");
    EXPECT_EQ(two->task_id, "t2");
    EXPECT_EQ(two->summary, "s2");

    // summary, created_at, updated_at and deleted_at are missing as well; the error names task_id,
    // the first missing one in the table's order.
    auto lacking = c->query({"SELECT id, message_id, content FROM chat_message_task", {}});
    ASSERT_TRUE(lacking);
    auto missing = from_rows<ChatMessageTask>(*lacking);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "no column found for name: task_id");
    // task_id is found here but holds the integer 5. That is refused with a decode error naming
    // the column, not turned into the text 5.
    auto wrong_type = c->query({"SELECT id, message_id, 5 AS task_id, content, summary, created_at, updated_at, "
                                "deleted_at FROM chat_message_task",
                                {}});
    ASSERT_TRUE(wrong_type);
    auto mismatched = from_rows<ChatMessageTask>(std::move(*wrong_type));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind, SqlError::Kind::decode);
    EXPECT_NE(mismatched.error().message.find("task_id"), std::string::npos);
}

// The database file moved, removed or replaced under an open connection (its data folder removed
// while the process runs): every way of writing is refused with the path, reads go on, and a
// connection opened on the path again writes there.
TEST(MovedDatabaseFile, WritesAreRefusedAndAConnectionOpenedAgainWrites) {
    using Move = void (*)(const std::string&);
    const std::pair<const char*, Move> cases[] = {
        {"removed", [](const std::string& p) { fs::remove_all(fs::path(p).parent_path()); }},
        {"moved", [](const std::string& p) { fs::rename(p, p + ".elsewhere"); }},
        {"replaced", [](const std::string& p) {
             // The path ends up with a file of the same name, but not the one the connection has
             // open, so a check that the path merely exists would miss this case.
             fs::copy_file(p, p + ".copy");
             fs::rename(p + ".copy", p);
         }},
    };
    for (const auto& [name, move] : cases) {
        Table t;
        ASSERT_TRUE(t.conn.execute({"INSERT INTO t(name) VALUES (?)", {std::string("before")}}));
        // Worked out before the move, since fs::canonical fails on a path that no longer exists.
        const std::string text = "the database file " + fs::canonical(t.path).string() +
                                 " is no longer there: it was moved, removed or replaced while open";
        move(t.path);
        auto inserted = t.conn.execute({"INSERT INTO t(name) VALUES (?)", {std::string("after")}});
        ASSERT_FALSE(inserted) << name;
        EXPECT_EQ(inserted.error().message, text) << name;
        EXPECT_EQ(inserted.error().extended_code, SQLITE_READONLY_DBMOVED) << name;
        // BEGIN IMMEDIATE asks for the write lock at once, so the refusal comes before any row is
        // touched.
        auto begun = t.conn.exec("BEGIN IMMEDIATE");
        ASSERT_FALSE(begun) << name;
        EXPECT_EQ(begun.error().message, text) << name;
        // The connection still has the old file open and reads from it. The refused insert left no
        // row there.
        EXPECT_EQ(t.names("SELECT name FROM t"), std::vector<std::string>{"before"}) << name;
        t.conn.close();

        // Needed after the removed case, where the folder went with the file; in the others it
        // exists and the call changes nothing.
        fs::create_directories(fs::path(t.path).parent_path());
        auto again = Connection::open(t.path);
        ASSERT_TRUE(again) << name;
        ASSERT_TRUE(again->exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT UNIQUE)")) << name;
        EXPECT_TRUE(again->execute({"INSERT INTO t(name) VALUES (?)", {std::string("after")}})) << name;
    }
}
