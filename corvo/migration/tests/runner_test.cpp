/*
 * Runs the migration runner against real database files and checks what it leaves in the schema,
 * in seaql_migrations, in migration_sql_store and in the log. Most tests first bring the database
 * up to date with run_all, plant a version the code does not know through add_foreign, and run
 * again to see whether it is undone, kept or deleted. The two bookkeeping tables have to exist
 * before rows are planted in them. The apply tests at the end pass short lists of their own to
 * run_migrations.
 */
#include "fixture.hpp"

#include "corvo/base/log.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

using namespace corvo::migration;
using namespace corvo::migration::test;

namespace {

// The prefix m2999 belongs to no real version, so the cleanup in RollbackSwitch can delete by it.
constexpr const char* foreign_a = "m29990101_000001_foreign_a";
constexpr const char* foreign_b = "m29990101_000002_foreign_b";

std::vector<std::string> names(const MigrationList& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.name);
    return out;
}

// The same SQL serves as catalogue text and as the up step, so the stored script matches what ran.
// The lambdas capture copies, since they outlive the arguments. The down step does nothing and
// reports success.
Migration simple(std::string name, std::string up_sql, std::string down_sql) {
    Migration m;
    m.name = std::move(name);
    m.up_statements = [up_sql] { return StatementList{RawSql{up_sql}}; };
    m.down_statements = [down_sql] { return StatementList{RawSql{down_sql}}; };
    m.up = [up_sql](SchemaManager& sm) -> SqlResult<void> {
        auto r = sm.connection().exec(up_sql);
        return r;
    };
    m.down = [](SchemaManager&) -> SqlResult<void> { return {}; };
    return m;
}

}  // namespace

// The parameter tells whether the database is keyed.
class MigrationRunner : public DbTest, public ::testing::WithParamInterface<bool> {
protected:
    // down_sql has two kinds of nothing: nullopt writes no store row, so the runner has no script
    // to undo the version with, while "" stores an empty script, which counts as a rollback with
    // nothing to execute.
    void add_foreign(const char* version, std::int64_t applied_at, std::optional<std::string> down_sql) {
        ASSERT_TRUE(conn_.execute({"INSERT INTO seaql_migrations (version, applied_at) VALUES (?, ?)",
                                   {std::string(version), applied_at}}));
        if (down_sql) {
            ASSERT_TRUE(conn_.execute({"INSERT INTO migration_sql_store (version, up_sql, down_sql) VALUES (?, '', ?)",
                                       {std::string(version), *down_sql}}));
        }
    }
    std::int64_t version_rows(const std::string& v) {
        return count("SELECT count(*) FROM seaql_migrations WHERE version = '" + v + "'");
    }
    std::int64_t store_rows(const std::string& v) {
        return count("SELECT count(*) FROM migration_sql_store WHERE version = '" + v + "'");
    }
    // Finds the copies by the ".rollback-" in their names, beside the database itself.
    std::vector<std::filesystem::path> backups() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename().string().find(".rollback-") != std::string::npos) out.push_back(e.path());
        return out;
    }
};

TEST_P(MigrationRunner, FreshRunCreatesEverythingAndSecondRunChangesNothing) {
    const bool keyed = GetParam();
    if (keyed) {
        // SetUp opened the connection without a key, so it is replaced before the first run writes
        // the schema.
        conn_.close();
        conn_ = open(true);
    }
    {
        LogCapture log;
        auto r = run_all();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(log.has("Found new migrations to apply:"));
        // The leading dash and the closing line break pin the whole name; "create_table" alone
        // could match inside another line.
        EXPECT_TRUE(log.has("  - create_table\n"));
        EXPECT_TRUE(log.has("  - m20260330_000001_add_micro_compact_strategy\n"));
        EXPECT_TRUE(log.has("All new migrations applied successfully"));
        // The capture prints the level name on each line, so this also fails on a line logged at
        // warning level.
        EXPECT_FALSE(log.has("warning")) << log.text();
        EXPECT_FALSE(log.has("Detected migrations"));
    }
    // Leaves out SQLite's own sequence table, which AUTOINCREMENT brings along, and the runner's
    // two bookkeeping tables.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                    "('sqlite_sequence', 'migration_sql_store', 'seaql_migrations')"),
              34);
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 57);
    EXPECT_EQ(count("SELECT count(*) FROM migration_sql_store"), 57);
    // Checks the unit of applied_at by its width: a present-day time in microseconds has 16
    // digits, one in seconds has 10.
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations WHERE length(CAST(applied_at AS TEXT)) = 16"), 57);

    const auto list = migration_list();
    const auto up = collect_up_sql();
    const auto down = collect_down_sql();
    for (const auto& m : list) {
        auto row = conn_.query_first({"SELECT up_sql, down_sql FROM migration_sql_store WHERE version = ?", {m.name}});
        ASSERT_TRUE(row && *row) << m.name;
        // The stored script must be the joined catalogue text, because a build that lacks the
        // version has only this text to undo it with.
        EXPECT_EQ((*row)->get_text("up_sql"), join_sql(up.at(m.name))) << m.name;
        EXPECT_EQ((*row)->get_text("down_sql"), join_sql(down.at(m.name))) << m.name;
    }

    const auto before = schema();
    {
        LogCapture log;
        ASSERT_TRUE(run_all());
        EXPECT_TRUE(log.has("Database migrations are up to date"));
        EXPECT_FALSE(log.has("Found new migrations"));
    }
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 57);

    // Closed first, so that the file on disk is complete when it is read below.
    conn_.close();
    std::ifstream f(path_, std::ios::binary);
    std::string head(16, '\0');
    f.read(head.data(), 16);
    // A plain database begins with these 16 bytes, a keyed one must not. The explicit length keeps
    // the closing zero byte, which a plain C string would lose.
    EXPECT_EQ(head == std::string("SQLite format 3\0", 16), !keyed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, MigrationRunner, ::testing::Values(false, true));

// Used with TEST_P and TEST_F alike. The TEST_F cases run once and have no parameter, so they must
// not call GetParam.
class MigrationRollback : public MigrationRunner {};

TEST_P(MigrationRollback, UnknownVersionsAreUndoneNewestFirstWithTheirStoredDownText) {
    const bool keyed = GetParam();
    if (keyed) {
        conn_.close();
        conn_ = open(true);
        // In WAL mode recent commits can still sit in the file beside the database. The copy
        // checked at the end has to contain them too.
        exec("PRAGMA journal_mode = WAL");
    }
    ASSERT_TRUE(run_all());
    exec("CREATE TABLE foreign_a (x TEXT); INSERT INTO foreign_a VALUES ('kept in the copy');"
         "CREATE TABLE undo_log (v TEXT)");
    // This script drops a table and the next one only inserts, so just one copy is expected, named
    // after foreign_a. Each script writes its letter to undo_log, which records the real order of
    // execution.
    add_foreign(foreign_a, 100, "INSERT INTO undo_log VALUES ('a');DROP TABLE foreign_a");
    add_foreign(foreign_b, 200, "INSERT INTO undo_log VALUES ('b')");

    LogCapture log;
    ASSERT_TRUE(run_all());
    EXPECT_TRUE(log.has("Detected migrations that need to be rolled back"));
    EXPECT_TRUE(log.has("Current code supported migration versions: [\"create_table\", "
                        "\"m20250815_000001_create_agent_run_table\", "));
    EXPECT_TRUE(log.has("Applied migration versions in database: [\"create_table\", "));
    // The closing bracket shows that foreign_b is listed last, although its applied_at of 200 is
    // far below those of the real versions.
    EXPECT_TRUE(log.has(std::string("\"") + foreign_b + "\"]"));
    const auto text = log.text();
    const auto b = text.find(std::string("Rolling back migration: ") + foreign_b);
    const auto a = text.find(std::string("Rolling back migration: ") + foreign_a);
    // Both must be found before they are compared: npos is the largest value, so a missing line
    // for foreign_a would pass the order check.
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(b, a);
    EXPECT_TRUE(log.has("Rollback completed"));
    EXPECT_TRUE(log.has("Database migrations are up to date"));

    auto order = conn_.query({"SELECT v FROM undo_log ORDER BY rowid", {}});
    ASSERT_TRUE(order);
    ASSERT_EQ(order->size(), 2u);
    EXPECT_EQ((*order)[0].get_text("v"), "b");
    EXPECT_EQ((*order)[1].get_text("v"), "a");
    EXPECT_FALSE(has_table("foreign_a"));
    for (const char* v : {foreign_a, foreign_b}) {
        EXPECT_EQ(version_rows(v), 0);
        EXPECT_EQ(store_rows(v), 0);
    }

    // The rollback that drops a table was preceded by a private copy of the database.
    auto copies = backups();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].filename().string().find(std::string("database.db.rollback-") + foreign_a + "-"),
              std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    // The mask cuts off the file type bits. What remains lets the owner read and write and gives
    // nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto copy = corvo::dal::Connection::open(copies[0].string(), false);
    ASSERT_TRUE(copy);
    // The copy of a keyed database is keyed as well and opens with the same key.
    if (keyed) {
        ASSERT_TRUE(copy->exec("PRAGMA key = \"x'" + std::string(64, 'b') + "'\";"));
    }
    auto kept = copy->query_first({"SELECT x FROM foreign_a", {}});
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->get_text("x"), "kept in the copy");
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, MigrationRollback, ::testing::Values(false, true));

// An empty script still counts as a finished rollback, so the version row and the store row both
// go.
TEST_F(MigrationRollback, NonDestructiveRollbackTakesNoCopyAndEmptyDownTextRemovesBothRows) {
    ASSERT_TRUE(run_all());
    add_foreign(foreign_a, 100, "");
    ASSERT_TRUE(run_all());
    EXPECT_EQ(version_rows(foreign_a), 0);
    EXPECT_EQ(store_rows(foreign_a), 0);
    EXPECT_TRUE(backups().empty());
}

// Only the exact text "true" turns rollback off. Unset and "false" leave it on without comment;
// other values, even "TRUE", "1" and the empty string, leave it on and log that the setting is not
// valid.
TEST_F(MigrationRollback, RollbackSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool rolled_back;
        bool invalid;
    };
    const Case cases[] = {
        {nullptr, true, false}, {"false", true, false}, {"true", false, false},
        {"TRUE", true, true},   {"1", true, true},      {"", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ASSERT_TRUE(run_all());
        // The "true" case keeps its row, and the same version is inserted again in the next round,
        // so leftovers are cleared first.
        exec("DELETE FROM seaql_migrations WHERE version LIKE 'm2999%'; DELETE FROM migration_sql_store WHERE version LIKE 'm2999%'");
        add_foreign(foreign_a, 100, "");
        // Set after the preparation, so that the preparing run_all is not affected by the value
        // under test.
        EnvGuard env("DISABLE_DB_MIGRATION_ROLLBACK", c.value);
        LogCapture log;
        auto r = run_all();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(version_rows(foreign_a), c.rolled_back ? 0 : 1);
        EXPECT_EQ(log.has("Detected migrations that need to be rolled back"), c.rolled_back);
        EXPECT_EQ(log.has("DISABLE_DB_MIGRATION_ROLLBACK is not valid"), c.invalid);
    }
}

TEST_F(MigrationRollback, UnknownVersionWithoutStoredSqlStaysAndPendingMigrationsAreApplied) {
    auto list = migration_list();
    // Ten applied versions leave 47 pending. The first pass below applies them although the
    // rollback is blocked, and the second pass meets the same obstacle with nothing pending.
    list.resize(10);
    ASSERT_TRUE(run_migrations(conn_, list, build_sql_map(list)));
    exec("CREATE TABLE foreign_a (x TEXT)");
    add_foreign(foreign_a, 100, "DROP TABLE foreign_a");
    add_foreign(foreign_b, 200, std::nullopt);

    for (int run = 0; run < 2; ++run) {
        LogCapture log;
        auto r = run_all();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(log.has(std::string("Cannot find SQL for migration ") + foreign_b + ", cannot perform rollback"));
        EXPECT_FALSE(log.has("Rollback completed"));
    }
    // The older unknown version is not undone beneath the one that stays.
    EXPECT_EQ(version_rows(foreign_b), 1);
    EXPECT_EQ(version_rows(foreign_a), 1);
    EXPECT_TRUE(has_table("foreign_a"));
    // The 57 known versions plus the two foreign ones.
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 59);
}

TEST_F(MigrationRollback, DatabaseWithoutStoreTableIsNotBlocked) {
    // Builds the version table by hand and no store table, so add_foreign must be called without a
    // script here.
    exec("CREATE TABLE seaql_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL)");
    add_foreign(foreign_a, 1, std::nullopt);
    ASSERT_TRUE(run_all());
    EXPECT_EQ(version_rows(foreign_a), 1);
    EXPECT_EQ(count("SELECT count(*) FROM migration_sql_store"), 57);
}

// The script fails because its table does not exist. The run itself still succeeds: the failure is
// logged and both rows stay.
TEST_F(MigrationRollback, StoredDownTextThatCannotRunLeavesTheVersionApplied) {
    ASSERT_TRUE(run_all());
    add_foreign(foreign_a, 100, "DROP TABLE no_such_table");
    LogCapture log;
    ASSERT_TRUE(run_all());
    EXPECT_EQ(version_rows(foreign_a), 1);
    EXPECT_EQ(store_rows(foreign_a), 1);
    EXPECT_TRUE(log.has(std::string("[migration] rollback of ") + foreign_a + " failed: "));
}

TEST_F(MigrationRollback, RetiredVersionsAreDeletedWithoutRollback) {
    ASSERT_TRUE(run_all());
    // The script is a tripwire: if the runner executed it instead of just deleting the rows, the
    // project table would be gone.
    for (auto v : retired_versions) add_foreign(std::string(v).c_str(), 999, "DROP TABLE project");
    LogCapture log;
    ASSERT_TRUE(run_all());
    for (auto v : retired_versions) {
        EXPECT_EQ(version_rows(std::string(v)), 0);
        EXPECT_EQ(store_rows(std::string(v)), 0);
    }
    EXPECT_TRUE(has_table("project"));
    EXPECT_FALSE(log.has("Rolling back"));
    EXPECT_TRUE(log.has("Database migrations are up to date"));
}

// A writer of another process (a raw handle: this process's connections take turns before SQLite's
// lock) holds the write lock; the runner's connection counts its waits and gives up at once.
TEST_F(MigrationRollback, UpToDateDatabaseIsMigratedWithoutWaitingOnAnotherWriter) {
    ASSERT_TRUE(run_all());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto other_exec = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(other_exec("BEGIN IMMEDIATE"), SQLITE_OK);
    int waits = 0;
    // Returning 0 tells SQLite to give up at once with SQLITE_BUSY instead of trying again. The
    // counter goes in through the void pointer because a C callback cannot capture.
    sqlite3_busy_handler(
        conn_.raw(),
        [](void* n, int) {
            ++*static_cast<int*>(n);
            return 0;
        },
        &waits);
    LogCapture log;
    auto r = run_all();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(log.has("Database migrations are up to date"));
    // No wait means the up-to-date run never asked for the write lock that the other handle holds.
    EXPECT_EQ(waits, 0);

    // A retired record still there must go: the lock is a failure to report, and a later run removes it.
    const std::string retired(retired_versions[0]);
    // The lock is released just long enough to plant the retired version, then taken again.
    ASSERT_EQ(other_exec("COMMIT"), SQLITE_OK);
    add_foreign(retired.c_str(), 999, "DROP TABLE project");
    ASSERT_EQ(other_exec("BEGIN IMMEDIATE"), SQLITE_OK);
    r = run_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_BUSY) << r.error().message;
    ASSERT_EQ(other_exec("COMMIT"), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(run_all());
    EXPECT_EQ(version_rows(retired), 0);
    EXPECT_EQ(store_rows(retired), 0);
    EXPECT_TRUE(has_table("project"));
}

class MigrationApply : public DbTest {};

// m2 fails in its second statement, after its table was created. Its transaction takes that table
// back, m1 stays committed and m3 is not reached, which leaves one row in each bookkeeping table.
TEST_F(MigrationApply, FailingMigrationLeavesNoRowsAndTheNextRunStartsWithIt) {
    MigrationList list;
    list.push_back(simple("m1", "CREATE TABLE one (x)", "DROP TABLE one"));
    list.push_back(simple("m2", "CREATE TABLE two (x); INSERT INTO nowhere VALUES (1)", "DROP TABLE two"));
    list.push_back(simple("m3", "CREATE TABLE three (x)", "DROP TABLE three"));
    auto r = run_migrations(conn_, list, build_sql_map(list));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("nowhere"), std::string::npos);
    EXPECT_TRUE(has_table("one"));
    EXPECT_FALSE(has_table("two"));
    EXPECT_FALSE(has_table("three"));
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM migration_sql_store"), 1);

    list[1] = simple("m2", "CREATE TABLE two (x)", "DROP TABLE two");
    // A store row without a version row must not stop m2 with a duplicate; its texts have to be
    // replaced by the current ones.
    exec("INSERT INTO migration_sql_store VALUES ('m2', 'stale', 'stale')");
    LogCapture log;
    ASSERT_TRUE(run_migrations(conn_, list, build_sql_map(list)));
    EXPECT_FALSE(log.has("  - m1"));
    EXPECT_TRUE(log.has("  - m2"));
    auto row = conn_.query_first({"SELECT up_sql, down_sql FROM migration_sql_store WHERE version = 'm2'", {}});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->get_text("up_sql"), "CREATE TABLE two (x)");
    EXPECT_EQ((*row)->get_text("down_sql"), "DROP TABLE two");
    EXPECT_EQ(names(list).size(), 3u);
}

TEST_F(MigrationApply, MigrationWithoutCatalogueEntryIsRefusedBeforeItsTransaction) {
    MigrationList list;
    list.push_back(simple("m1", "CREATE TABLE one (x)", ""));
    // Both directions are present but empty, so m1 has no script to store. The run fails and
    // leaves neither its table nor the store table behind.
    MigrationSqlMap sql{{"up", {}}, {"down", {}}};
    auto r = run_migrations(conn_, list, sql);
    ASSERT_FALSE(r);
    EXPECT_FALSE(has_table("one"));
    EXPECT_FALSE(has_table("migration_sql_store"));
}
