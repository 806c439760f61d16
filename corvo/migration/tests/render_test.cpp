/*
 * Checks the migration catalogue without opening a database. Column and statement builders are
 * rendered and compared with exact SQL text, then the list of versions is checked for its order,
 * its names and the number of up and down texts. The last test covers the decision whether a down
 * text can destroy data. Exact text matters because the runner stores the joined statements with
 * each applied version.
 */
#include "migration/backup.hpp"
#include "migration/migration.hpp"
#include "migration/tables.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace corvo::migration;

// The order of the builder calls does not matter: the first two cases swap auto_increment and
// not_null and expect the same text. NOT NULL comes before PRIMARY KEY or UNIQUE, and a column
// with neither null() nor not_null() gets no such clause.
TEST(MigrationRender, ColumnDefinitions) {
    struct Case {
        ColumnDef def;
        const char* text;
    };
    // An auto-increment big_integer renders as "integer", not "bigint", since SQLite accepts
    // AUTOINCREMENT only on an INTEGER PRIMARY KEY. The default for the current time stands in
    // parentheses because SQLite requires them around an expression.
    const Case cases[] = {
        {col("id").big_integer().auto_increment().not_null().primary_key(),
         R"("id" integer NOT NULL PRIMARY KEY AUTOINCREMENT)"},
        {col("id").big_integer().not_null().auto_increment().primary_key(),
         R"("id" integer NOT NULL PRIMARY KEY AUTOINCREMENT)"},
        {col("created_at").big_integer().not_null().default_now(),
         R"("created_at" bigint NOT NULL DEFAULT (strftime('%s', 'now')))"},
        {col("x").text().not_null().default_text(""), R"("x" text NOT NULL DEFAULT '')"},
        {col("x").boolean().default_false(), R"("x" boolean DEFAULT FALSE)"},
        {col("x").integer().not_null().default_int(-1), R"("x" integer NOT NULL DEFAULT -1)"},
        {col("x").big_integer().null().default_int(0), R"("x" bigint NULL DEFAULT 0)"},
        {col("x").string().null(), R"("x" varchar NULL)"},
        {col("x").json().not_null().default_text("[]"), R"("x" json_text NOT NULL DEFAULT '[]')"},
        {col("x").text().primary_key().not_null(), R"("x" text NOT NULL PRIMARY KEY)"},
        {col("x").text().not_null().unique_key(), R"("x" text NOT NULL UNIQUE)"},
        {col("x").text(), R"("x" text)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.def.render(), c.text);
}

TEST(MigrationRender, Statements) {
    EXPECT_EQ(render(CreateTable{"t", {col("a").text(), col("b").integer()}}),
              R"(CREATE TABLE IF NOT EXISTS "t" ( "a" text, "b" integer ))");
    EXPECT_EQ(render(unique_index("i", "t", {"a", "b"})), R"(CREATE UNIQUE INDEX "i" ON "t" ("a", "b"))");
    // Tables get IF NOT EXISTS by default, while an index gets it only when the flag is set.
    CreateIndex ine = index("i", "t", {"a"});
    ine.if_not_exists = true;
    EXPECT_EQ(render(ine), R"(CREATE INDEX IF NOT EXISTS "i" ON "t" ("a"))");
    EXPECT_EQ(render(drop_index("i")), R"(DROP INDEX "i")");
    EXPECT_EQ(render(drop_index("i", true)), R"(DROP INDEX IF EXISTS "i")");
    EXPECT_EQ(render(drop_table("t")), R"(DROP TABLE "t")");
    EXPECT_EQ(render(add_column("t", col("c").text())), R"(ALTER TABLE "t" ADD COLUMN "c" text)");
    EXPECT_EQ(render(drop_column("t", "c")), R"(ALTER TABLE "t" DROP COLUMN "c")");
    EXPECT_EQ(render(AlterTable{"t", RenameColumn{"a", "b"}}), R"(ALTER TABLE "t" RENAME COLUMN "a" TO "b")");
    // The semicolon stands between texts and not after the last one, so an empty list gives empty
    // text.
    EXPECT_EQ(join_sql({}), "");
    EXPECT_EQ(join_sql({"A"}), "A");
    EXPECT_EQ(join_sql({"A", "B"}), "A;B");
}

TEST(MigrationList, OrderNamesAndCatalogue) {
    const auto list = migration_list();
    ASSERT_EQ(list.size(), 57u);
    std::set<std::string> names;
    for (const auto& m : list) names.insert(m.name);
    // A set drops duplicates, so 57 names from 57 entries proves that each name is unique.
    EXPECT_EQ(names.size(), 57u);
    const auto ordered = version_names();
    ASSERT_EQ(ordered.size(), 57u);
    for (std::size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(ordered[i], list[i].name);
    // Positions count from 1. An unknown name gives -1, so in the "+ 1" checks below it becomes 0,
    // which matches neither a position nor another -1.
    auto pos = [&](std::string_view n) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].name == n) return static_cast<int>(i) + 1;
        return -1;
    };
    // The list order is the order of application and does not follow the dates: m20250815 is
    // second, before m20250103 at 4, and m20250423 at 17 comes before m20250409 at 18. Sorting the
    // list by name would break this.
    EXPECT_EQ(pos("create_table"), 1);
    EXPECT_EQ(pos("m20250815_000001_create_agent_run_table"), 2);
    EXPECT_EQ(pos("m20250103_000001_modify_snapshot_file_table"), 4);
    EXPECT_EQ(pos("m20250314_000001_add_mode_to_snapshot_file_table"), 7);
    EXPECT_EQ(pos("m20250316_000002_add_migrated_to_snapshot_file_table"), 10);
    EXPECT_EQ(pos("m20250409_104514_create_history_v2_table"), 18);
    EXPECT_EQ(pos("m20250423_000001_modify_chat_turn_table"), 17);
    EXPECT_EQ(pos("m20260114_000001_add_extra_info_to_server_history_info") + 1,
              pos("m20260107_000001_add_agent_run_id_to_history_todo_list"));
    EXPECT_EQ(pos("m20260106_000001_create_session_project_table") + 1,
              pos("m20260105_000001_create_multi_root_path_table"));
    EXPECT_EQ(pos("m20260330_000001_add_micro_compact_strategy"), 57);

    const auto up = collect_up_sql();
    const auto down = collect_down_sql();
    EXPECT_EQ(up.size(), 57u);
    EXPECT_EQ(down.size(), 57u);
    // With 57 entries on each side, finding every name shows that the maps hold these versions and
    // no others.
    for (const auto& n : names) {
        EXPECT_TRUE(up.contains(n)) << n;
        EXPECT_TRUE(down.contains(n)) << n;
    }
    EXPECT_EQ(up, collect_up_sql());
    EXPECT_EQ(down, collect_down_sql());
}

// Counts of texts per version, as the list gives them (up, down).
TEST(MigrationList, TextCounts) {
    const auto up = collect_up_sql();
    const auto down = collect_down_sql();
    struct Case {
        const char* name;
        std::size_t up;
        std::size_t down;
    };
    const Case cases[] = {
        {"create_table", 52, 16},
        {"m20250815_000001_create_agent_run_table", 5, 1},
        {"m20250311_000001_create_chat_message_chat_table", 2, 4},
        {"m20250321_000001_modify_chat_turn_table", 3, 3},
        {"m20250709_034130_create_todo_list", 5, 2},
        {"m20250730_000001_modify_history_v2_table", 2, 2},
        {"m20251109_000001_modify_agent_and_mcp_server_agent_relation_table", 5, 5},
        {"m20250919_000001_modify_checkpoint_table", 1, 0},
        {"m20251023_000001_create_core_memory_table", 13, 2},
        {"m20251124_000001_create_rules_attachment_table", 4, 1},
        {"m20251202_000001_create_worktree_table", 3, 3},
        {"m20251231_000001_modify_project_table", 2, 0},
        {"m20260106_000001_create_session_project_table", 3, 1},
        {"m20260120_000001_modify_agent_table_enterprise", 4, 4},
        {"m20260209_000001_update_agent_enterprise_index", 1, 0},
        {"m20260309_000001_add_context_to_chat_session", 1, 1},
        {"m20260330_000001_add_micro_compact_strategy", 2, 0},
    };
    // A version without down texts still needs its entry: at() throws for a missing name, while an
    // empty list passes with size 0.
    for (const auto& c : cases) {
        EXPECT_EQ(up.at(c.name).size(), c.up) << c.name;
        EXPECT_EQ(down.at(c.name).size(), c.down) << c.name;
    }
}

// Dropping an index or adding a column keeps the rows, so neither counts as a loss. Dropping a
// table or column, DELETE and UPDATE do, also in lower case and with a line break between "drop"
// and "table".
TEST(MigrationRollbackCopy, DownTextsThatCanLoseData) {
    struct Case {
        const char* sql;
        bool loses;
    };
    const Case cases[] = {
        {"", false},
        {R"(DROP INDEX "idx_a";DROP INDEX IF EXISTS "idx_b")", false},
        {R"(ALTER TABLE "t" ADD COLUMN "c" text)", false},
        {R"(DROP TABLE "t")", true},
        {"drop\n   table t", true},
        {R"(ALTER TABLE "t" DROP COLUMN "c")", true},
        {"DELETE FROM chat_message\n            WHERE message_type = 'chat'", true},
        {"update t set a = 1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(down_sql_loses_data(c.sql), c.loses) << c.sql;
}
