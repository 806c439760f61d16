// The snapshot database at start-up and for the legacy import: the row models and their checked
// times, the opening of a snapshot database file (encryption in place, migrations), the connection
// cell, and the copy of a legacy database's rows into the agent database.

#include "dal/suite_database.hpp"

#include "domain/snapshot/snapshot_models.hpp"
#include "domain/snapshot/snapshot_store.hpp"
#include "domain/snapshot/v1/snapshot_service.hpp"
#include "migration/migration.hpp"
#include "migration/tables.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace corvo;
using namespace corvo::snapshot;
using dal_test::run;
namespace fs = std::filesystem;

// One row of a SELECT of literal values, e.g. "1 AS id, 'x' AS snapshot_id".
dal::Row literal_row(const std::string& select) {
    // Each call opens its own in-memory database, so the literals need no table and nothing
    // carries over from one row to the next. The row is returned by value and outlives the
    // connection that made it.
    auto c = dal::Connection::open(":memory:");
    EXPECT_TRUE(c);
    auto row = c->query_first({"SELECT " + select, {}});
    EXPECT_TRUE(row && *row) << (row ? "" : row.error().display());
    return **row;
}

// created_at is the only null here. deleted_at is 0 rather than null, because the model refuses a
// null there, as the table of cases below shows.
const std::string snapshot_row =
    "7 AS id, 'snap' AS snapshot_id, 3 AS version, 1 AS is_archived, 's' AS chat_session_id, 'p' AS project_id, "
    "'m' AS chat_message_id, 'accepted_all' AS state, 2 AS last_version, NULL AS created_at, 1700000000 AS updated_at, "
    "0 AS deleted_at, 'chat' AS mode, 0 AS migrated";

TEST(SnapshotModels, RowsReadByColumnNameAndNullsOnlyWhereAllowed) {
    // Reading goes in two steps. read_model only takes the columns by name, so times are still
    // second counts and the state is still text; to_snapshot then turns them into checked times
    // and enum values, and can fail on its own.
    auto read = read_model<SnapshotModel>(literal_row(snapshot_row));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->id, 7);
    EXPECT_FALSE(read->created_at);
    EXPECT_EQ(read->updated_at, 1700000000);
    EXPECT_EQ(read->state, "accepted_all");
    // The model is moved from here, so the checks on its raw fields have to stand above this line.
    auto record = to_snapshot(std::move(*read));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, ChangeState::accepted_all);
    EXPECT_EQ(record->mode, SnapshotMode::chat);
    EXPECT_TRUE(record->is_archived);
    // A deleted_at of 0 is converted like other counts and becomes the start of 1970, not an
    // absent time. In the same way 1700000000 seconds become 22:13:20 on 14 November 2023.
    EXPECT_EQ(util::to_rfc3339(*record->deleted_at), "1970-01-01T00:00:00Z");
    EXPECT_EQ(util::to_rfc3339(*record->updated_at), "2023-11-14T22:13:20Z");

    struct Case {
        std::string select;
        std::string error;  // empty: the row reads
    };
    // The first row reads, and the others each break one rule: a null in deleted_at, no migrated
    // column at all, and text where updated_at needs an integer. created_at and updated_at may be
    // null, as the first row shows. None of the rows has an applied column.
    const std::vector<Case> cases{
        {"1 AS id, 's' AS snapshot_id, 'p' AS file_path, 'x' AS change_type, '' AS pre_content_path, "
         "'' AS current_content_path, '' AS new_content_path, '' AS file_action, 'ai' AS created_by, "
         "NULL AS created_at, NULL AS updated_at, 5 AS deleted_at, 'builder' AS mode, 1 AS migrated",
         ""},
        {"1 AS id, 's' AS snapshot_id, 'p' AS file_path, 'x' AS change_type, '' AS pre_content_path, "
         "'' AS current_content_path, '' AS new_content_path, '' AS file_action, 'ai' AS created_by, "
         "NULL AS created_at, NULL AS updated_at, NULL AS deleted_at, 'builder' AS mode, 1 AS migrated",
         "\"deleted_at\": unexpected null"},
        {"1 AS id, 's' AS snapshot_id, 'p' AS file_path, 'x' AS change_type, '' AS pre_content_path, "
         "'' AS current_content_path, '' AS new_content_path, '' AS file_action, 'ai' AS created_by, "
         "NULL AS created_at, NULL AS updated_at, 0 AS deleted_at, 'builder' AS mode",
         "no column found for name: migrated"},
        {"1 AS id, 's' AS snapshot_id, 'p' AS file_path, 'x' AS change_type, '' AS pre_content_path, "
         "'' AS current_content_path, '' AS new_content_path, '' AS file_action, 'ai' AS created_by, "
         "NULL AS created_at, 'soon' AS updated_at, 0 AS deleted_at, 'builder' AS mode, 0 AS migrated",
         "\"updated_at\": mismatched types"},
    };
    for (const auto& c : cases) {
        auto file = read_model<SnapshotFileModel>(literal_row(c.select));
        if (c.error.empty()) {
            ASSERT_TRUE(file) << file.error().display();
            EXPECT_FALSE(file->applied);  // no such column: none
            auto converted = to_snapshot_file(std::move(*file));
            ASSERT_TRUE(converted);
            // The stored text 'x' names no known state, and the conversion falls back to pending
            // instead of failing the row.
            EXPECT_EQ(converted->change_type, ChangeState::pending);
            // The missing column, read as no value, becomes 0 in the converted record.
            EXPECT_EQ(converted->applied, 0);
        } else {
            ASSERT_FALSE(file) << c.select;
            // Only a part of the text is compared, so the error may carry more around the column
            // name and the reason.
            EXPECT_NE(file.error().display().find(c.error), std::string::npos) << file.error().display();
        }
    }
    // Staging rows have neither mode nor migrated.
    auto staging = read_model<StagingModel>(literal_row(
        "1 AS id, 'st' AS staging_id, 's' AS chat_session_id, 'p' AS project_id, 'rejected' AS state, 'a' AS file_path, "
        "'' AS file_action, '' AS current_content_path, '' AS new_content_path, 'user' AS created_by, NULL AS created_at, "
        "NULL AS updated_at, 0 AS deleted_at"));
    ASSERT_TRUE(staging) << staging.error().display();
    // The prefix is put before each column name looked up. x_id is found, so reading gets as far
    // as x_staging_id, and the error must give the name with its prefix.
    auto prefixed = read_model<StagingModel>(literal_row("1 AS x_id"), "x_");
    ASSERT_FALSE(prefixed);
    EXPECT_NE(prefixed.error().display().find("x_staging_id"), std::string::npos);
}

TEST(SnapshotModels, SecondCountsNoDateTimeHoldsFailTheirRow) {
    struct Case {
        std::int64_t seconds;
        bool holds;
    };
    // The limit lies between 9'000'000'000 and 9'300'000'000 seconds, which fits a clock that
    // counts nanoseconds in 64 bits: 2^63 nanoseconds are about 9'223'372'036 seconds. -86401 is a
    // day and a second before 1970, so negative counts are valid too. The two extreme values would
    // overflow if they were multiplied before being checked.
    for (auto [seconds, holds] : {Case{0, true}, Case{-86401, true}, Case{9'000'000'000, true},
                                  Case{9'300'000'000, false}, Case{-9'300'000'000, false},
                                  Case{std::numeric_limits<std::int64_t>::max(), false},
                                  Case{std::numeric_limits<std::int64_t>::min(), false}}) {
        EXPECT_EQ(time_from_seconds(seconds).has_value(), holds) << seconds;
        if (holds) {
            // A count that is accepted must come back unchanged, for negative values as well.
            EXPECT_EQ(seconds_of(*time_from_seconds(seconds)), seconds);
        }
        // deleted_at gets a valid count so that created_at alone decides whether the conversion
        // succeeds.
        StagingModel m;
        m.deleted_at = 0;
        m.created_at = seconds;
        auto converted = to_staging(m);
        EXPECT_EQ(converted.has_value(), holds) << seconds;
        if (!holds) {
            // A bad stored time is reported as a database error with code 5000, and the text names
            // the column, so that the faulty value can be found.
            EXPECT_EQ(converted.error().kind, common::ServiceError::Kind::database);
            EXPECT_EQ(converted.error().code, 5000);
            EXPECT_NE(converted.error().text().find("created_at"), std::string::npos) << converted.error().text();
        }
    }
}

TEST(SnapshotMigrations, SixInTheirOrderWithTheirTexts) {
    const auto list = migration::snapshot::migration_list();
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.name);
    // The order is part of the check: the later migrations alter tables that create_table makes,
    // so it has to come first. A new migration belongs at the end, and the counts of six in this
    // file then change with it.
    EXPECT_EQ(names, (std::vector<std::string>{"create_table", "m20250103_000001_modify_snapshot_file_table",
                                               "m20250314_000001_add_mode_to_snapshot_file_table",
                                               "m20250314_000002_add_mode_to_snapshot_table",
                                               "m20250316_000001_add_migrated_to_snapshot_table",
                                               "m20250316_000002_add_migrated_to_snapshot_file_table"}));
    // The map goes from direction to migration name to a list of statements, so both directions
    // must hold an entry for each of the six names.
    auto map = migration::build_sql_map(list);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("up").size(), 6u);
    EXPECT_EQ(map.at("down").size(), 6u);
    EXPECT_EQ(map.at("up").at("create_table").size(), 12u);
    // The tables are dropped in this exact order, with snapshot last, after the tables whose rows
    // refer to it by id.
    EXPECT_EQ(map.at("down").at("create_table"),
              (std::vector<std::string>{"DROP TABLE \"staging\"", "DROP TABLE \"snapshot_file\"", "DROP TABLE \"snapshot\""}));
    for (const auto& m : list) {
        // create_table has twelve statements up and three down, checked above; the other
        // migrations have one statement each way.
        if (m.name == "create_table") continue;
        EXPECT_EQ(map.at("up").at(m.name).size(), 1u) << m.name;
        EXPECT_EQ(map.at("down").at(m.name).size(), 1u) << m.name;
    }
}

// ---- on the agent database

class SnapshotStoreRows : public dal_test::AgentDbSuite<SnapshotStoreRows> {};

TEST_F(SnapshotStoreRows, AStoredTimeOutOfRangeFailsItsReadAndLeavesOtherRowsReadable) {
    // Plain SQL puts the bad time in place without passing through the conversion. 99999999999999
    // seconds is far beyond the limit tested above, while 1700000000 is an ordinary time.
    ASSERT_TRUE(run(db_->execute_sql(
        "INSERT INTO snapshot (snapshot_id, chat_session_id, project_id, version, created_at) VALUES "
        "('far', 'range-s', 'p', 1, 99999999999999), ('near', 'range-s', 'p', 2, 1700000000)")));
    SnapshotRepository snapshots;
    // The job captures locals by reference. That holds because run() gives back the job's result,
    // so the test does not go on before the job has ended.
    std::function<common::RepoResult<std::pair<bool, bool>>(dal::Connection&)> job =
        [&](dal::Connection& c) -> common::RepoResult<std::pair<bool, bool>> {
        // The failed read is kept as a value and not returned as the job's error. The job can then
        // go on to show that the same connection still reads the next row.
        auto far = snapshots.get_by_snapshot_id(c, "far");
        EXPECT_FALSE(far);
        if (!far) {
            EXPECT_EQ(far.error().kind, common::ServiceError::Kind::database);
        }
        auto near = snapshots.get_by_snapshot_id(c, "near");
        // There are two levels here: the result says whether the read worked, and the optional
        // inside it whether a row was found.
        EXPECT_TRUE(near && *near);
        return std::pair{far.has_value(), near.has_value()};
    };
    auto done = run(common::on_read_connection<std::pair<bool, bool>>(*db_, std::move(job)));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, std::pair(false, true));
}

// ---- the connection cell, a snapshot database file and the legacy import

class SnapshotDatabase : public dal_test::AgentDbSuite<SnapshotDatabase> {
protected:
    // A plain database as the earlier chat module left it: the tables of its first version, no
    // migration records, two versions of one session with three file rows.
    static void make_legacy(const std::string& path) {
        // The file is opened without a key, so it is written plain. Its tables lack the mode,
        // migrated and applied columns, which the migrations have to add, and there is no staging
        // table. legacy-1 has one file row and a null created_at, legacy-2 has two file rows; the
        // tests below count on these numbers. The content paths are only texts, as no content file
        // is made for them.
        auto c = dal::Connection::open(path);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec(
            "CREATE TABLE snapshot (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, snapshot_id text NOT NULL, version "
            "integer NOT NULL DEFAULT 0, is_archived integer NOT NULL DEFAULT 0, chat_session_id text NOT NULL, "
            "project_id text NOT NULL, chat_message_id text NOT NULL DEFAULT '', state text NOT NULL DEFAULT "
            "'pending', last_version integer NOT NULL DEFAULT -1, created_at bigint, updated_at bigint, deleted_at "
            "bigint NOT NULL DEFAULT 0);"
            "CREATE TABLE snapshot_file (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, snapshot_id text NOT NULL, "
            "file_path text NOT NULL, change_type text NOT NULL, pre_content_path text NOT NULL DEFAULT '', "
            "current_content_path text NOT NULL DEFAULT '', new_content_path text NOT NULL DEFAULT '', file_action "
            "text NOT NULL DEFAULT '', created_by text NOT NULL, created_at bigint, updated_at bigint, deleted_at "
            "bigint NOT NULL DEFAULT 0);"
            "INSERT INTO snapshot (snapshot_id, version, chat_session_id, project_id, chat_message_id, state, "
            "last_version, created_at, updated_at) VALUES ('legacy-1', 1, 'ls', 'lp', 'lm1', 'accepted', 0, NULL, "
            "1600000000), ('legacy-2', 2, 'ls', 'lp', 'lm2', 'pending', 1, 1600000100, 1600000100);"
            "INSERT INTO snapshot_file (snapshot_id, file_path, change_type, new_content_path, file_action, "
            "created_by) VALUES ('legacy-1', 'a.txt', 'accepted', 'lp/ls/legacy-1/u1', 'modified', 'ai'), "
            "('legacy-2', 'a.txt', 'pending', 'lp/ls/legacy-2/u2', 'modified', 'ai'), "
            "('legacy-2', 'b.txt', 'pending', 'lp/ls/legacy-2/u3', 'added', 'user');"));
    }
    // A failed query is recorded as a test failure together with its SQL, and the caller gets an
    // empty list so that it can go on.
    std::vector<dal::Row> rows(const dal::AgentDbConnection& db, const std::string& sql) {
        auto r = run(db.query_rows({sql, {}}));
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
        return r ? std::move(*r) : std::vector<dal::Row>{};
    }
    // Returns the first column of the first row, so it serves for a plain integer column as well
    // as for count(*). -1 means that no value came back, which no count can be. The column must
    // hold an integer: std::get throws on another type, a null included.
    std::int64_t count(const dal::AgentDbConnection& db, const std::string& sql) {
        auto r = rows(db, sql);
        return r.empty() ? -1 : r.front().values.empty() ? -1 : std::get<std::int64_t>(r.front().values[0]);
    }
    // The import tests count whole tables, so rows left in the target database by other tests
    // would spoil their numbers. Call this before the first import of a test.
    void clear_target() {
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM snapshot_file; DELETE FROM snapshot")));
    }
    // Each call builds a new service. A repeated import therefore cannot rely on anything
    // remembered in the object and has to find out from the rows what was copied before. The
    // temporary lives until the end of the full expression, which covers the run() around the
    // call.
    std::shared_ptr<SnapshotService> service() {
        return std::make_shared<SnapshotServiceImpl>(*db_, dir_->path / "content");
    }
};

TEST_F(SnapshotDatabase, TheCellHoldsTheFirstConnectionItIsGiven) {
    // The cell belongs to the whole process, so this check holds only while nothing that ran
    // earlier has filled it.
    auto before = snapshot_db_connection();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "Database connection not initialized");
    // With an empty path and an empty key no file is opened: the agent connection given as the
    // third argument is stored, which the pool comparison below confirms.
    auto shared = run(init_snapshot_db_connection("", "", *db_));
    ASSERT_TRUE(shared);
    auto first = snapshot_db_connection();
    auto second = snapshot_db_connection();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->write.same_pool(db_->write) && second->write.same_pool(db_->write));
    // Neither a second connection nor an opening replaces it.
    EXPECT_FALSE(store_snapshot_db_connection(dal::AgentDbConnection{}));
    // A real path and key are given this time, and the call still fails because the cell is taken.
    // The caller sees only the general message.
    auto opened = run(init_snapshot_db_connection(dir_->file("other.db"), "k"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Failed to initialize database");
    EXPECT_TRUE(snapshot_db_connection()->write.same_pool(db_->write));
}

TEST_F(SnapshotDatabase, APlainFileIsEncryptedInPlaceAndMigrated) {
    const std::string path = dir_->file("ai-chat/plain.db");
    // SQLite creates a missing database file but not the folder it lies in.
    fs::create_directories(fs::path(path).parent_path());
    make_legacy(path);
    // This secures the starting point: without a plain header here, the opposite check after the
    // opening would prove nothing.
    ASSERT_TRUE(dal_test::has_plain_header(path));
    dal_test::ScopedEnv logging("S_J_4_Y", "true");
    // Cleared just before the opening, so that the loop over the log below does not read lines of
    // earlier tests.
    dal_test::log_capture().clear();
    auto opened = run(init_snapshot_database(dal::build_database_url(path), "legacy-key"));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(dal_test::has_plain_header(path));
    // The encrypted copy is made beside the database under this name. After a successful opening
    // it must be gone, since a leftover at that path can block a later encryption, as the next
    // test shows.
    EXPECT_FALSE(fs::exists(path + ".temp"));
    // Only the owner may read and write the new file.
    EXPECT_EQ(dal_test::mode_bits(path), 0600u);
    // Both tables must hold one record for each of the six migrations, although the file came with
    // its first tables already in place and without records.
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM seaql_migrations"), 6);
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM migration_sql_store"), 6);
    // Rows that existed before the migrations get the defaults of the added columns. migrated = 0
    // matters most, because it leaves them open to the import.
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM snapshot WHERE mode = 'builder' AND migrated = 0"), 2);
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM snapshot_file WHERE applied = 0"), 3);
    // Closed and waited for, so that no connection holds the file when it is opened again below.
    run(opened->close_and_wait());
    const std::string hex = dal_test::key_hex(dal::derive_db_key("legacy-key"));
    bool options_logged = false;
    for (const auto& line : dal_test::log_capture().lines()) {
        // The derived key must not appear in hex in a log line, whatever the line is about.
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
        options_logged = options_logged || (line.starts_with("[DB] Connection options: ") &&
                                             line.find("key: ***") != std::string::npos);
    }
    // Without this the key check could pass on an empty log. It proves that the options were
    // logged, with the key masked.
    EXPECT_TRUE(options_logged);

    // Opened again: already encrypted, nothing to migrate; another key is refused.
    auto again = run(init_snapshot_database(path, "legacy-key"));
    // This time the bare path is given and not a database URL, so the opening accepts both forms.
    ASSERT_TRUE(again) << again.error().display();
    run(again->close_and_wait());
    auto wrong = run(init_snapshot_database(path, "another-key"));
    EXPECT_FALSE(wrong);
}

TEST_F(SnapshotDatabase, AFailedEncryptionFailsTheOpeningAndLeavesTheFilePlain) {
    const std::string path = dir_->file("blocked.db");
    make_legacy(path);
    fs::create_directories(path + ".temp");  // the encrypted copy cannot be made
    auto opened = run(init_snapshot_database(path, "legacy-key"));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(dal_test::has_plain_header(path));
    // The file still opens without a key and holds its two versions, so a failed encryption costs
    // no data and can be tried again.
    auto plain = dal::Connection::open(path, false);
    ASSERT_TRUE(plain);
    auto still = plain->query_first({"SELECT count(*) AS n FROM snapshot", {}});
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->get_int("n"), 2);

    // A URL of blanks counts as empty, and both are refused with the same text.
    for (const std::string url : {"", "   "}) {
        auto empty = run(init_snapshot_database(url, "k"));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().display(), "Custom Error: Database URL must be a non-empty string");
    }
}

TEST_F(SnapshotDatabase, TheImportCopiesEachVersionOnceAndMarksWhatItCopied) {
    const std::string path = dir_->file("import.db");
    make_legacy(path);
    // The opening also migrates the file, which gives it the migrated columns that the import
    // marks.
    auto legacy = run(init_snapshot_database(path, "legacy-key"));
    ASSERT_TRUE(legacy) << legacy.error().display();
    clear_target();
    // A version the target holds already is left to it, and its legacy row stays unmarked.
    ASSERT_TRUE(run(db_->execute_sql("INSERT INTO snapshot (snapshot_id, chat_session_id, project_id, version) "
                                     "VALUES ('legacy-2', 'ls', 'lp', 9)")));

    auto done = run(service()->import_legacy_snapshot_data(*legacy, *db_));
    ASSERT_TRUE(done) << done.error().text();
    auto copied = rows(*db_, "SELECT snapshot_id, mode, migrated, created_at, updated_at, state FROM snapshot "
                             "WHERE snapshot_id = 'legacy-1'");
    ASSERT_EQ(copied.size(), 1u);
    // The legacy row had the migration's default mode 'builder'. The copy is stored as 'chat' and
    // marked as migrated in the target too.
    EXPECT_EQ(copied[0].get_text("mode"), "chat");
    EXPECT_EQ(copied[0].get_int("migrated"), 1);
    EXPECT_FALSE(copied[0].get_int("created_at"));  // an empty time stays empty
    EXPECT_EQ(copied[0].get_int("updated_at"), 1600000000);
    EXPECT_EQ(copied[0].get_text("state"), "accepted");
    // The target row was made with version 9 and the legacy one has version 2, so a 9 shows that
    // the existing row was not overwritten.
    EXPECT_EQ(count(*db_, "SELECT version FROM snapshot WHERE snapshot_id = 'legacy-2'"), 9);
    // File rows are judged apart from their versions. Besides the one of legacy-1, the two of
    // legacy-2 are copied although its version row was skipped: 1 + 2 = 3.
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot_file WHERE mode = 'chat' AND migrated = 1"), 3);
    EXPECT_EQ(count(*legacy, "SELECT count(*) FROM snapshot WHERE migrated = 1"), 1);
    EXPECT_EQ(count(*legacy, "SELECT migrated FROM snapshot WHERE snapshot_id = 'legacy-2'"), 0);
    EXPECT_EQ(count(*legacy, "SELECT count(*) FROM snapshot_file WHERE migrated = 1"), 3);

    // A second run copies nothing.
    ASSERT_TRUE(run(service()->import_legacy_snapshot_data(*legacy, *db_)));
    // legacy-2 is still unmarked in the legacy file, so the second run meets it again and must
    // skip it again. The two rows are the copied legacy-1 and the legacy-2 inserted by this test.
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot"), 2);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot_file"), 3);
    run(legacy->close_and_wait());
}

TEST_F(SnapshotDatabase, AFailedImportLeavesNothingHalfCopiedForTheNextRun) {
    const std::string path = dir_->file("half.db");
    make_legacy(path);
    auto legacy = run(init_snapshot_database(path, "legacy-key"));
    ASSERT_TRUE(legacy) << legacy.error().display();
    clear_target();

    // The versions cannot be copied: no file row is copied either.
    ASSERT_TRUE(run(db_->execute_sql("CREATE TRIGGER refuse_version BEFORE INSERT ON snapshot BEGIN SELECT "
                                     "RAISE(ABORT, 'refused by test'); END")));
    auto refused = run(service()->import_legacy_snapshot_data(*legacy, *db_));
    // The trigger goes before the result is checked, because a failed ASSERT leaves the test at
    // once and would leave the trigger in the database for later tests.
    ASSERT_TRUE(run(db_->execute_sql("DROP TRIGGER refuse_version")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot_file"), 0);
    // Versions are marked in the legacy file only once they are in the target, otherwise a refused
    // one would be passed over by the next run.
    EXPECT_EQ(count(*legacy, "SELECT count(*) FROM snapshot WHERE migrated = 1"), 0);

    // One file row of a version fails after the other was written: the version's rows are not
    // left half copied, so the next run copies them all.
    ASSERT_TRUE(run(db_->execute_sql("CREATE TRIGGER refuse_file BEFORE INSERT ON snapshot_file WHEN NEW.file_path = "
                                     "'b.txt' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")));
    auto half = run(service()->import_legacy_snapshot_data(*legacy, *db_));
    ASSERT_TRUE(run(db_->execute_sql("DROP TRIGGER refuse_file")));
    ASSERT_FALSE(half);
    // The versions copied by this run stay although the file rows failed, so the two steps are not
    // undone together.
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot"), 2);
    // The row of legacy-1 is absent too, although the trigger refuses only b.txt.
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot_file"), 0);
    EXPECT_EQ(count(*legacy, "SELECT count(*) FROM snapshot_file WHERE migrated = 1"), 0);

    // The versions are in the target already, and the run still has to copy their file rows. The
    // import must therefore not take an existing version as a sign that its files are there.
    ASSERT_TRUE(run(service()->import_legacy_snapshot_data(*legacy, *db_)));
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM snapshot_file WHERE snapshot_id = 'legacy-2'"), 2);
    EXPECT_EQ(count(*legacy, "SELECT count(*) FROM snapshot_file WHERE migrated = 1"), 3);
    run(legacy->close_and_wait());
}

// ---- content files named by stored rows

class SnapshotContentPaths : public dal_test::AgentDbSuite<SnapshotContentPaths> {
protected:
    // A request with a single changed file. "before" is stored as the current content and "after"
    // as the new content, the one whose path the next test rewrites.
    UpdateSnapshotRequest change(const std::string& session, std::string msg) {
        return {"p1", session, std::move(msg), ActionType::AutoGenerate,
                {{{"a.txt", "before", "after", "ai", "modified", std::nullopt}}}};
    }
};

TEST_F(SnapshotContentPaths, APathThatLeavesTheContentFolderIsNeverRead) {
    const fs::path root = dir_->path / "paths-content";
    // The file lies directly beside the content folder, so "../outside.txt" leads to a file that
    // exists. A refusal is then due to the path and not to a missing file.
    std::ofstream(dir_->file("outside.txt")) << "not the store's";
    SnapshotServiceImpl service(*db_, root);
    ASSERT_TRUE(run(service.create_new_version("ps", "p1", "m1")));
    ASSERT_TRUE(run(service.update_snapshot(change("ps", "m1"))));
    // The cases are a path that climbs out, an absolute path, one with a "." step, and an empty
    // one. The third would still end inside the folder and is refused all the same, so the form of
    // the stored path counts and not only where it leads.
    for (const std::string& stored : {std::string("../outside.txt"), dir_->file("outside.txt"),
                                      std::string("p1/ps/./x"), std::string("")}) {
        // The service writes its own paths, so a bad one has to be put into the row by SQL after
        // the update.
        ASSERT_TRUE(run(db_->execute_statement(
            {"UPDATE snapshot_file SET new_content_path = ? WHERE file_path = 'a.txt'", {stored}})));
        auto review = run(service.review({"p1", "ps", "a.txt"}));
        if (stored.empty()) {
            ASSERT_TRUE(review);  // no content
            EXPECT_EQ(review->new_content, "");
            continue;
        }
        ASSERT_FALSE(review) << stored;
        EXPECT_EQ(review.error().code, 5000);
        EXPECT_NE(review.error().text().find("does not name a file in the content folder"), std::string::npos)
            << review.error().text();
    }
}

TEST_F(SnapshotContentPaths, WithATaskSetFoldersGoAfterTheCallReturned) {
    const fs::path root = dir_->path / "removal-content";
    // The set is shared with the service, which hands it the removal of folders. The test keeps
    // its own pointer so that it can wait for that work.
    auto removals = std::make_shared<base::TaskSet>("[SnapshotService]");
    SnapshotServiceImpl service(*db_, root, std::make_shared<SnapshotRepository>(),
                                std::make_shared<SnapshotFileRepository>(), removals);
    auto v1 = run(service.create_new_version("rs", "p1", "m1"));
    ASSERT_TRUE(v1);
    ASSERT_TRUE(run(service.update_snapshot(change("rs", "m1"))));
    // Contents lie under project, session and snapshot id, so removing one version means removing
    // one folder.
    const fs::path folder = root / "p1" / "rs" / v1->snapshot_id;
    ASSERT_TRUE(fs::exists(folder));
    ASSERT_TRUE(run(service.delete_snapshot_by_msg_ids("p1", "rs", {"m1"})));
    // The call may return while the folder still exists, so the check below needs this wait. The
    // thirty seconds are only an upper bound for a slow machine.
    ASSERT_TRUE(removals->wait_idle(std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(folder));
    auto ids = run(service.get_snapshot_id_by_message_ids({"m1"}, "p1", "rs"));
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
}

}  // namespace
