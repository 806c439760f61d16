/*
 * Pins the exact SQL text of schema migrations, by two routes. One test calls run_all and then
 * reads the joined up and down texts back from the migration_sql_store table, one version at a
 * time. The other takes the statement lists straight from collect_up_sql and collect_down_sql, so
 * it can also check how many statements there are and where they stand. Both spell the expected
 * SQL out as literals instead of building it from migration code, so a change in spacing, quoting,
 * column order or statement order shows up as a mismatch. The timestamp default is the one part
 * filled in by a shared helper.
 */
#include "fixture.hpp"

using namespace corvo::migration;
using namespace corvo::migration::test;

namespace {

// The outer parentheses belong to the text: SQLite accepts an expression as a column default only
// when it is parenthesised. strftime with '%s' yields Unix seconds as text, which the integer
// affinity of a bigint column turns into a number on insert.
constexpr const char* now = "(strftime('%s', 'now'))";

// Expands each NOW marker in an expected text, so "bigint DEFAULT NOW," becomes "bigint DEFAULT
// (strftime('%s', 'now')),". The match is case-sensitive and ignores word boundaries, so no
// expected text may hold an upper-case NOW that should survive.
std::string with_now(std::string text) {
    // The search resumes one character after the start of the text just inserted, not after its
    // end. The loop still terminates because the inserted expression holds only a lower-case
    // 'now', which find does not match; an upper-case NOW in the constant would make it expand
    // itself forever.
    for (auto p = text.find("NOW"); p != std::string::npos; p = text.find("NOW", p + 1)) text.replace(p, 3, now);
    return text;
}

}  // namespace

// Adds nothing to DbTest and only gives the tests their suite name. conn_ is inherited, and
// GoogleTest builds a new fixture object for each test, so neither test may count on members set
// by the other.
class StoredTexts : public DbTest {};

// The stored up and down texts are read back by other builds: a few of them, character for character.
TEST_F(StoredTexts, MatchTheirRenderings) {
    // Must come before the lookups below. ASSERT ends the test here if the run fails, so that
    // failure isn't reported again as a missing row.
    ASSERT_TRUE(run_all());
    // up and down own their text because many are temporaries, either returned by with_now or
    // built by appending the cleanup text. version is always a plain literal, so a pointer is
    // enough.
    struct Case {
        const char* version;
        std::string up;
        std::string down;
    };
    // Tail of the down text of the chat_message_chat migration, kept apart for readability. The
    // order matters: the first two deletes find their rows through chat_message rows of type
    // 'chat', so those rows must go last. If a 'chat' message replies to m1, the general row m1 is
    // deleted first, and the chat_message row m1 goes in the last statement along with the reply.
    // The line breaks, the indentation and the double space after session_id are part of the
    // compared text.
    const std::string cleanup =
        "DELETE FROM chat_message_general\n"
        "            WHERE message_id IN (\n"
        "                SELECT reply_to_message_id FROM chat_message WHERE message_type = 'chat'\n"
        "            );"
        "DELETE FROM chat_session\n"
        "            WHERE session_id IN (\n"
        "                SELECT session_id  FROM chat_message WHERE message_type = 'chat'\n"
        "            );"
        "DELETE FROM chat_message\n"
        "            WHERE message_type = 'chat'\n"
        "            OR message_id IN (\n"
        "                SELECT reply_to_message_id FROM chat_message WHERE message_type = 'chat'\n"
        "            )";
    const Case cases[] = {
        {"m20250815_000001_create_agent_run_table",
         with_now(R"(CREATE TABLE IF NOT EXISTS "agent_run" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("agent_run_id" text NOT NULL UNIQUE, "parent_run_id" text, "agent_id" text NOT NULL, )"
                  R"("created_at" bigint NOT NULL DEFAULT NOW, "updated_at" bigint NOT NULL DEFAULT NOW, )"
                  R"("deleted_at" bigint );)"
                  R"(CREATE UNIQUE INDEX "idx_agent_run_agent_run_id" ON "agent_run" ("agent_run_id");)"
                  R"(CREATE INDEX "idx_agent_run_parent_run_id" ON "agent_run" ("parent_run_id");)"
                  R"(CREATE INDEX "idx_agent_run_agent_id" ON "agent_run" ("agent_id");)"
                  R"(CREATE INDEX "idx_agent_run_deleted_at" ON "agent_run" ("deleted_at"))"),
         R"(DROP TABLE "agent_run")"},
        {"m20250104_000001_modify_chat_message_table",
         R"(ALTER TABLE "chat_message" ADD COLUMN "revertible" integer NOT NULL DEFAULT 0)",
         R"(ALTER TABLE "chat_message" DROP COLUMN "revertible")"},
        {"m20250103_000001_modify_snapshot_file_table", R"(ALTER TABLE "snapshot_file" ADD COLUMN "applied" integer DEFAULT 0)",
         R"(ALTER TABLE "snapshot_file" DROP COLUMN "applied")"},
        {"m20250316_000001_add_migrated_to_snapshot_table",
         R"(ALTER TABLE "snapshot" ADD COLUMN "migrated" boolean DEFAULT FALSE)",
         R"(ALTER TABLE "snapshot" DROP COLUMN "migrated")"},
        {"m20250311_000001_create_chat_message_chat_table",
         with_now(R"(CREATE TABLE IF NOT EXISTS "chat_message_chat" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("message_id" text NOT NULL, "content" text NOT NULL, "created_at" bigint NOT NULL DEFAULT NOW, )"
                  R"("updated_at" bigint NOT NULL DEFAULT NOW, "deleted_at" bigint NOT NULL DEFAULT 0 );)"
                  R"(CREATE UNIQUE INDEX "uniq_chat_message_chat_message_id" ON "chat_message_chat" ("message_id"))"),
         R"(DROP TABLE "chat_message_chat";)" + cleanup},
        {"m20250321_000001_modify_chat_turn_table",
         R"(ALTER TABLE "chat_turn" ADD COLUMN "agent_id" text NOT NULL DEFAULT '';)"
         R"(ALTER TABLE "chat_turn" ADD COLUMN "agent_name" text NOT NULL DEFAULT '';)"
         R"(ALTER TABLE "chat_turn" ADD COLUMN "additional_context" text NOT NULL DEFAULT '{}')",
         R"(ALTER TABLE "chat_turn" DROP COLUMN "agent_id";ALTER TABLE "chat_turn" DROP COLUMN "agent_name";)"
         R"(ALTER TABLE "chat_turn" DROP COLUMN "additional_context")"},
        {"m20250709_034130_create_todo_list",
         with_now(R"(CREATE TABLE IF NOT EXISTS "todo_list" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("merged_todo_list" text NOT NULL, "hash" text NOT NULL, "created_at" bigint NOT NULL DEFAULT NOW, )"
                  R"("updated_at" bigint NOT NULL DEFAULT NOW, "deleted_at" bigint NOT NULL DEFAULT 0 );)"
                  R"(CREATE TABLE IF NOT EXISTS "history_todo_list" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("session_id" text NOT NULL, "message_id" text NOT NULL, "history_v2_id" text NOT NULL, )"
                  R"("todo_list_id" integer NOT NULL, "created_at" bigint NOT NULL DEFAULT NOW, )"
                  R"("updated_at" bigint NOT NULL DEFAULT NOW, "deleted_at" bigint NOT NULL DEFAULT 0 );)"
                  R"(CREATE INDEX IF NOT EXISTS "idx_todo_list_hash" ON "todo_list" ("hash");)"
                  R"(CREATE INDEX IF NOT EXISTS "idx_todo_list_id" ON "history_todo_list" ("todo_list_id");)"
                  R"(CREATE INDEX IF NOT EXISTS "idx_history_v2_id" ON "history_todo_list" ("history_v2_id"))"),
         R"(DROP TABLE "todo_list";DROP TABLE "history_todo_list")"},
        {"m20250730_000001_modify_history_v2_table",
         R"(ALTER TABLE "history_v2" ADD COLUMN "agent_run_id" text NOT NULL DEFAULT '';)"
         R"(CREATE INDEX "idx_history_v2_agent_run_id" ON "history_v2" ("agent_run_id"))",
         R"(DROP INDEX "idx_history_v2_agent_run_id";ALTER TABLE "history_v2" DROP COLUMN "agent_run_id")"},
        {"m20251109_000001_modify_agent_and_mcp_server_agent_relation_table",
         R"(ALTER TABLE "agent" ADD COLUMN "builtin_tool_list" text NOT NULL DEFAULT '';)"
         R"(ALTER TABLE "mcp_server_agent_relation" ADD COLUMN "type" text NOT NULL DEFAULT 'whitelist';)"
         R"(CREATE INDEX "idx_agent_user_id" ON "agent" ("user_id");)"
         R"(CREATE INDEX "idx_agent_user_id_agent_id" ON "agent" ("user_id", "agent_id");)"
         R"(CREATE INDEX "idx_agent_user_id_unique_name" ON "agent" ("user_id", "unique_name"))",
         R"(DROP INDEX "idx_agent_user_id";DROP INDEX "idx_agent_user_id_agent_id";)"
         R"(DROP INDEX "idx_agent_user_id_unique_name";ALTER TABLE "agent" DROP COLUMN "builtin_tool_list";)"
         R"(ALTER TABLE "mcp_server_agent_relation" DROP COLUMN "type")"},
        {"m20250919_000001_modify_checkpoint_table", R"(ALTER TABLE "checkpoint" DROP COLUMN "agent_id")", ""},
        {"m20251113_000001_add_server_task_id_to_task_table",
         R"(ALTER TABLE "task" ADD COLUMN "server_task_id" varchar NULL)",
         R"(ALTER TABLE "task" DROP COLUMN "server_task_id")"},
        {"m20251124_000001_create_rules_attachment_table",
         with_now(R"(CREATE TABLE IF NOT EXISTS "rules_attachment" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("message_id" text NOT NULL, "chat_session_id" text NOT NULL, "agent_run_id" text NOT NULL, )"
                  R"("is_sub_agent_run" boolean NOT NULL DEFAULT FALSE, "attached_rules" text NOT NULL DEFAULT '[]', )"
                  R"("created_at" bigint NOT NULL DEFAULT NOW, "updated_at" bigint NOT NULL DEFAULT NOW, )"
                  R"("deleted_at" bigint );)"
                  R"(CREATE INDEX "idx_rules_attachment_session_latest" ON "rules_attachment" )"
                  R"(("chat_session_id", "is_sub_agent_run", "deleted_at", "updated_at");)"
                  R"(CREATE INDEX "idx_rules_attachment_agent_run_latest" ON "rules_attachment" )"
                  R"(("agent_run_id", "is_sub_agent_run", "deleted_at", "updated_at");)"
                  "CREATE UNIQUE INDEX IF NOT EXISTS idx_rules_attachment_message_id_active ON "
                  "rules_attachment(message_id) WHERE deleted_at IS NULL"),
         R"(DROP TABLE "rules_attachment")"},
        {"m20251202_000001_create_worktree_table",
         R"(CREATE TABLE IF NOT EXISTS "worktree" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
         R"("worktree_id" text NOT NULL, "session_id" text NOT NULL, "worktree_path" text NOT NULL, )"
         R"("worktree_branch" text NOT NULL DEFAULT '', "worktree_status" text NOT NULL DEFAULT 'active', )"
         R"("merged_source_branch" text NOT NULL DEFAULT '', "merged_target_branch" text NOT NULL DEFAULT '', )"
         R"("merged_source_hash" text NOT NULL DEFAULT '', "merged_target_hash" text NOT NULL DEFAULT '', )"
         R"("created_at" bigint NOT NULL, "updated_at" bigint NOT NULL );)"
         R"(CREATE UNIQUE INDEX "idx_worktree_worktree_id" ON "worktree" ("worktree_id");)"
         R"(CREATE INDEX "idx_worktree_session_id" ON "worktree" ("session_id", "created_at"))",
         R"(DROP INDEX "idx_worktree_session_id";DROP INDEX "idx_worktree_worktree_id";DROP TABLE "worktree")"},
        {"m20251231_000001_modify_project_table",
         R"(ALTER TABLE "project" ADD COLUMN "workspace_status" text NOT NULL DEFAULT 'single_root';)"
         R"(ALTER TABLE "project" ADD COLUMN "transient_fallback_project_id" text NULL)",
         ""},
        {"m20260106_000001_create_session_project_table",
         with_now(R"(CREATE TABLE IF NOT EXISTS "session_project" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                  R"("project_id" text NOT NULL, "session_id" text NOT NULL, "created_at" bigint NOT NULL DEFAULT NOW );)"
                  R"(CREATE UNIQUE INDEX "uniq_session_project_project_id_session_id_unique" ON "session_project" )"
                  R"(("project_id", "session_id");)"
                  R"(CREATE INDEX "idx_session_project_session_id_project_id" ON "session_project" )"
                  R"(("session_id", "project_id"))"),
         R"(DROP TABLE "session_project")"},
        {"m20260120_000001_modify_agent_table_enterprise",
         R"(ALTER TABLE "agent" ADD COLUMN "enterprise_agent_id" text NULL;)"
         R"(ALTER TABLE "agent" ADD COLUMN "enterprise_tenant_id" text NULL;)"
         R"(ALTER TABLE "agent" ADD COLUMN "enterprise_user_id" text NULL;)"
         R"(ALTER TABLE "agent" ADD COLUMN "enterprise_version" integer NOT NULL DEFAULT 0)",
         R"(ALTER TABLE "agent" DROP COLUMN "enterprise_agent_id";ALTER TABLE "agent" DROP COLUMN "enterprise_tenant_id";)"
         R"(ALTER TABLE "agent" DROP COLUMN "enterprise_user_id";ALTER TABLE "agent" DROP COLUMN "enterprise_version")"},
        {"m20260209_000001_update_agent_enterprise_index", R"(DROP INDEX IF EXISTS "uk_agent_enterprise_tenant_agent")", ""},
        {"m20260330_000001_add_micro_compact_strategy",
         R"(ALTER TABLE "server_history_info" ADD COLUMN "micro_compact_strategy" text NULL;)"
         R"(ALTER TABLE "history_v2" ADD COLUMN "micro_compact_strategy" text NULL)",
         ""},
    };
    for (const auto& c : cases) {
        // The version is bound as a parameter, and the two columns are selected by the names that
        // get_text asks for below.
        auto row = conn_.query_first({"SELECT up_sql, down_sql FROM migration_sql_store WHERE version = ?",
                                      {std::string(c.version)}});
        // Two layers are tested before the double dereference below: the outer one for the query
        // result, the inner one for the row itself. ASSERT leaves the whole test, so cases after a
        // missing version are not compared.
        ASSERT_TRUE(row && *row) << c.version;
        // EXPECT lets the loop go on, so one run lists every differing text among the rows it
        // reaches, each labelled with its version.
        EXPECT_EQ((*row)->get_text("up_sql"), c.up) << c.version;
        EXPECT_EQ((*row)->get_text("down_sql"), c.down) << c.version;
    }
}

TEST_F(StoredTexts, InitialMigrationAndServerHistoryTexts) {
    // Keep these as named locals: ct below is a reference into up and is used through most of the
    // test.
    const auto up = collect_up_sql();
    const auto down = collect_down_sql();
    // The initial migration is filed under "create_table", unlike the others used here, whose keys
    // are full version names.
    const auto& ct = up.at("create_table");
    // ASSERT, because the fixed positions used below make sense only for a list of this length.
    // Adding or removing a statement in the initial migration means updating this count and
    // checking those positions again.
    ASSERT_EQ(ct.size(), 52u);
    EXPECT_EQ(ct[0], with_now(R"(CREATE TABLE IF NOT EXISTS "project" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                              R"("project_id" text NOT NULL, "source" text NOT NULL DEFAULT 'native-ide', )"
                              R"("user_id" text NOT NULL, "name" text NULL, "description" text NULL, )"
                              R"("absolute_path" text NULL, "biz_project_id" text NOT NULL, "created_at" bigint DEFAULT NOW, )"
                              R"("updated_at" bigint DEFAULT NOW, "deleted_at" bigint ))"));
    EXPECT_EQ(ct[1], R"(CREATE UNIQUE INDEX "idx_biz_project_id_user_id" ON "project" ("biz_project_id", "user_id"))");
    // The last statement, index 51 of 52. Together with the first two it fixes both ends of the
    // list.
    EXPECT_EQ(ct.back(),
              R"(CREATE UNIQUE INDEX "idx_staging_unique" ON "staging" ("chat_session_id", "file_path", "project_id"))");
    const std::string snapshot_ct =
        with_now(R"(CREATE TABLE IF NOT EXISTS "snapshot" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                 R"("snapshot_id" text NOT NULL, "version" integer NOT NULL DEFAULT 0, "is_archived" integer NOT NULL DEFAULT 0, )"
                 R"("chat_session_id" text NOT NULL, "project_id" text NOT NULL, "chat_message_id" text NOT NULL DEFAULT '', )"
                 R"("state" text NOT NULL DEFAULT 'pending', "last_version" integer NOT NULL DEFAULT -1, )"
                 R"("created_at" bigint DEFAULT NOW, "updated_at" bigint DEFAULT NOW, "deleted_at" bigint NOT NULL DEFAULT 0 ))");
    // Counted from the end: 52 - 12 = 40, so the snapshot table opens the last twelve statements.
    // A statement added after it shifts this offset; one added before it does not.
    EXPECT_EQ(ct[ct.size() - 12], snapshot_ct);
    const std::string task_ct =
        with_now(R"(CREATE TABLE IF NOT EXISTS "task" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
                 R"("task_id" text NOT NULL, "session_id" text NOT NULL, "message_id" text NOT NULL, "status" text NOT NULL, )"
                 R"("summary" text NOT NULL, "created_at" bigint DEFAULT NOW, "updated_at" bigint DEFAULT NOW, )"
                 R"("deleted" boolean DEFAULT FALSE, "messages" json_text NOT NULL DEFAULT '[]' ))");
    // Searched by whole-string equality, so the statement may stand anywhere in the list. A
    // failure says only that no exact match exists, not which part differs.
    EXPECT_NE(std::find(ct.begin(), ct.end(), task_ct), ct.end());
    // No with_now here: both timestamps are nullable and have no default. The NULL keyword is
    // spelled out, whereas the task table above leaves it off its nullable columns, and the
    // comparison tells the two spellings apart.
    const std::string plan_item_ct =
        R"(CREATE TABLE IF NOT EXISTS "plan_item" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, )"
        R"("plan_item_id" text NOT NULL, "guideline_id" text NOT NULL, "task_id" text NOT NULL, "tool_id" text NOT NULL, )"
        R"("tool_name" text NOT NULL, "tool_params" text NOT NULL, "tool_result" text NULL, "tool_status" text NOT NULL, )"
        R"("thought" text NOT NULL, "created_at" bigint NULL, "updated_at" bigint NULL, "deleted" boolean DEFAULT FALSE ))";
    EXPECT_NE(std::find(ct.begin(), ct.end(), plan_item_ct), ct.end());

    // join_sql gives one text to compare, with semicolons between the drops and none at the end.
    // The sequence is not simply creation order reversed: project is created first but dropped
    // twelfth of sixteen, with snapshot last.
    EXPECT_EQ(join_sql(down.at("create_table")),
              R"(DROP TABLE "toolcall";DROP TABLE "plan_item";DROP TABLE "plan";DROP TABLE "proposal";DROP TABLE "task";)"
              R"(DROP TABLE "chat_turn";DROP TABLE "chat_message_task";DROP TABLE "chat_message_general";)"
              R"(DROP TABLE "chat_requirement";DROP TABLE "chat_session";DROP TABLE "chat_message";DROP TABLE "project";)"
              R"(DROP TABLE "fast_apply_record";DROP TABLE "staging";DROP TABLE "snapshot_file";DROP TABLE "snapshot")");

    // Checks only the first statement of this migration. The key is a text history_id, not an
    // autoincrement id, and the timestamps have no default, so an insert must supply them.
    EXPECT_EQ(up.at("m20250923_000001_create_server_history_info_table").front(),
              R"(CREATE TABLE IF NOT EXISTS "server_history_info" ( "history_id" text NOT NULL PRIMARY KEY, )"
              R"("client_history_id" text NOT NULL, "conversation_id" text NULL, "session_id" text NULL, )"
              R"("task_id" text NOT NULL, "agent_run_id" text NULL, "is_deleted" boolean NULL DEFAULT FALSE, )"
              R"("messages" text NOT NULL, "token_usage" bigint NULL DEFAULT 0, "summary" text NULL, )"
              R"("created_at" bigint NOT NULL, "updated_at" bigint NOT NULL, "source" text NOT NULL, )"
              R"("user_id" text NULL, "agent_type" text NOT NULL, "item_summary" text NULL, )"
              R"("item_token_usage" bigint NULL, "expired_at" bigint NULL, "history_source" text NOT NULL, )"
              R"("summarized_above" boolean NOT NULL DEFAULT FALSE ))");
    // Checks the second statement, and only its opening: the table name, the text primary key and
    // the start of the column list. Later columns can change without failing here.
    EXPECT_TRUE(up.at("m20251023_000001_create_core_memory_table")[1].starts_with(
        R"(CREATE TABLE IF NOT EXISTS "plan_item_core_memory_snapshot" ( "picms_id" text NOT NULL PRIMARY KEY, "plan_item_id" text,)"));
}
