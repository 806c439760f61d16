#include "fixture.hpp"

#include <sqlite3.h>

#include <ctime>

using namespace corvo::migration;
using namespace corvo::migration::test;

namespace {

// "NOW" stands for the insert time in seconds.
std::string value_text(const corvo::dal::SqlValue& v) {
    // NULL is written bare and text in quotes, so a missing value and the text 'NULL' stay
    // distinct, as do the number 0 and the text '0'.
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (std::holds_alternative<std::int64_t>(v)) {
        auto n = std::get<std::int64_t>(v);
        // Allows for the time between insert and check: a value 59 seconds away still reads as
        // NOW, one 60 seconds away does not. Defaults such as 0 and -1 are far outside this
        // window. Only integers get here, so an expected NOW also proves that the time was stored
        // as a number and not as text.
        if (std::abs(n - static_cast<std::int64_t>(std::time(nullptr))) < 60) return "NOW";
        return std::to_string(n);
    }
    if (std::holds_alternative<std::string>(v)) return "'" + std::get<std::string>(v) + "'";
    // Other value kinds give a text that no case expects, so they fail the comparison.
    return "?";
}

}  // namespace

class CreatedTables : public DbTest {
protected:
    // The base SetUp comes first because it opens the connection that run_all uses. If the run
    // fails here, gtest skips the body of the test, so no test works on a half-built schema.
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_TRUE(run_all());
    }
};

// Each insert leaves out the columns listed with it, so the values read back come from the column
// defaults. Each table appears once, so no row can collide with that of another case.
TEST_F(CreatedTables, DefaultsOfRowsWithOnlyTheRequiredColumns) {
    struct Case {
        const char* insert;
        // Column name and expected value, written the way value_text prints it, with the quotes
        // around text.
        std::vector<std::pair<const char*, const char*>> expect;
    };
    // The tables do not agree on how an undeleted row looks: deleted_at is 0 in chat_session or
    // history_v2, but NULL in project, agent_run, rules_attachment and multi_root_path. Queries
    // have to follow the table at hand. Two more traps: plan_item has no default for its times,
    // and agent has both built_in_tool_list, which the insert fills, and builtin_tool_list, which
    // defaults to empty text.
    const Case cases[] = {
        {"INSERT INTO project (project_id, user_id, biz_project_id) VALUES ('p', 'u', 'b')",
         {{"source", "'native-ide'"}, {"name", "NULL"}, {"created_at", "NOW"}, {"updated_at", "NOW"},
          {"deleted_at", "NULL"}, {"workspace_status", "'single_root'"}, {"transient_fallback_project_id", "NULL"}}},
        {"INSERT INTO chat_session (session_id, project_id) VALUES ('s', 'p')",
         {{"created_at", "NOW"}, {"updated_at", "NOW"}, {"deleted_at", "0"}, {"session_type", "'side_chat'"},
          {"agent_process_support", "'v2'"}, {"session_title", "''"}, {"worktree_id", "''"}, {"context", "'{}'"}}},
        {"INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
         "rewritten_user_message, turn_status, error_message, context) VALUES ('s','t','r','m','q','w','x','e','c')",
         {{"created_at", "NOW"}, {"deleted_at", "0"}, {"agent_type", "'builder'"}, {"agent_id", "''"},
          {"agent_name", "''"}, {"additional_context", "'{}'"}, {"agent_avatar_id", "NULL"}, {"is_worktree", "0"}}},
        {"INSERT INTO chat_message (session_id, message_id, message_type, message_role, message_index, "
         "reply_to_message_id, user_message_context) VALUES ('s','m','t','r',1,'p','c')",
         {{"is_archived", "0"}, {"revertible", "0"}, {"deleted_at", "0"}}},
        {"INSERT INTO chat_message_chat (message_id, content) VALUES ('m', 'c')",
         {{"created_at", "NOW"}, {"updated_at", "NOW"}, {"deleted_at", "0"}}},
        {"INSERT INTO task (task_id, session_id, message_id, status, summary) VALUES ('t','s','m','x','y')",
         {{"deleted", "0"}, {"messages", "'[]'"}, {"created_at", "NOW"}, {"server_task_id", "NULL"}}},
        {"INSERT INTO plan_item (plan_item_id, guideline_id, task_id, tool_id, tool_name, tool_params, tool_status, "
         "thought) VALUES ('p','g','t','i','n','{}','s','th')",
         {{"created_at", "NULL"}, {"updated_at", "NULL"}, {"deleted", "0"}, {"tool_meta", "''"},
          {"agent_type", "NULL"}, {"toolcall_id", "''"}, {"agent_run_id", "''"}}},
        {"INSERT INTO toolcall (toolcall_id, name, status, params, created_by) VALUES ('t','n','s','p','c')",
         {{"result", "NULL"}, {"created_at", "NOW"}, {"agent_run_id", "''"}}},
        {"INSERT INTO snapshot (snapshot_id, chat_session_id, project_id) VALUES ('s','c','p')",
         {{"version", "0"}, {"is_archived", "0"}, {"chat_message_id", "''"}, {"state", "'pending'"},
          {"last_version", "-1"}, {"deleted_at", "0"}, {"mode", "'builder'"}, {"migrated", "0"}}},
        {"INSERT INTO snapshot_file (snapshot_id, file_path, change_type, created_by) VALUES ('s','f','c','b')",
         {{"pre_content_path", "''"}, {"file_action", "''"}, {"applied", "0"}, {"mode", "'builder'"}, {"migrated", "0"}}},
        {"INSERT INTO staging (staging_id, chat_session_id, project_id, file_path) VALUES ('s','c','p','f')",
         {{"state", "'pending'"}, {"created_by", "'ai'"}, {"file_action", "''"}, {"new_content_path", "''"},
          {"deleted_at", "0"}}},
        {"INSERT INTO agent_run (agent_run_id, agent_id) VALUES ('r', 'a')",
         {{"parent_run_id", "NULL"}, {"deleted_at", "NULL"}, {"created_at", "NOW"}, {"updated_at", "NOW"}}},
        {"INSERT INTO agent (agent_id, user_id, agent_type, name, description, built_in_tool_list, prompt) "
         "VALUES ('a','u','t','n','d','l','p')",
         {{"avatar_id", "NULL"}, {"unique_name", "''"}, {"can_be_sub_agent", "0"}, {"builtin_tool_list", "''"},
          {"enterprise_agent_id", "NULL"}, {"enterprise_user_id", "NULL"}, {"enterprise_version", "0"},
          {"created_at", "NOW"}}},
        {"INSERT INTO mcp_server_agent_relation (mcp_server_id, agent_id) VALUES ('m', 'a')",
         {{"disabled_tools", "'[]'"}, {"type", "'whitelist'"}, {"created_at", "NOW"}}},
        {"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, created_at, updated_at) "
         "VALUES ('p', 'm', 1, 2)",
         {{"relation_type", "'member'"}}},
        {"INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) "
         "VALUES ('h','s','m','[]',3)",
         {{"summarized_above", "0"}, {"deleted_at", "0"}, {"created_at", "NOW"}, {"agent_type", "''"},
          {"content_source", "''"}, {"agent_run_id", "''"}, {"summary", "NULL"}, {"accumulated_summary", "NULL"},
          {"compress_token_usage", "NULL"}, {"micro_compacted", "NULL"}, {"micro_compact_strategy", "NULL"}}},
        {"INSERT INTO server_history_info (history_id, client_history_id, task_id, messages, created_at, updated_at, "
         "source, agent_type, history_source) VALUES ('h','c','t','[]',1,2,'s','a','client')",
         {{"is_deleted", "0"}, {"token_usage", "0"}, {"summarized_above", "0"}, {"micro_compacted", "NULL"},
          {"extra_info", "NULL"}, {"micro_compact_strategy", "NULL"}}},
        {"INSERT INTO todo_list (merged_todo_list, hash) VALUES ('[]', 'h')",
         {{"created_at", "NOW"}, {"updated_at", "NOW"}, {"deleted_at", "0"}}},
        {"INSERT INTO history_todo_list (session_id, message_id, history_v2_id, todo_list_id) VALUES ('s','m','h',1)",
         {{"agent_type", "''"}, {"is_clear", "0"}, {"agent_run_id", "''"}, {"deleted_at", "0"}}},
        {"INSERT INTO user_configuration (uc_id, user_id, configuration) VALUES ('c', 'u', '{}')",
         {{"created_at", "NOW"}, {"updated_at", "NOW"}}},
        {"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES ('u','prod','f','{}')",
         {{"created_at", "NOW"}}},
        {"INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version) VALUES ('c','x','s','t','1')",
         {{"created_at", "NOW"}, {"updated_at", "NOW"}}},
        {"INSERT INTO core_memory (memento_id, content, scope, title, version) VALUES ('m','c','user','t','1')",
         {{"hit_count", "0"}, {"category", "''"}, {"keywords", "''"}, {"via", "''"}, {"user_id", "NULL"},
          {"project_id", "NULL"}, {"last_used_at", "NULL"}, {"created_at", "NOW"}}},
        {"INSERT INTO plan_item_core_memory_snapshot (picms_id, memento_id, snapshot_type, scope, content) "
         "VALUES ('p','m','t','user','c')",
         {{"hit_count", "0"}, {"category", "NULL"}, {"version", "''"}, {"title", "''"}, {"created_at", "NOW"}}},
        {"INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id) VALUES ('m','s','r')",
         {{"is_sub_agent_run", "0"}, {"attached_rules", "'[]'"}, {"deleted_at", "NULL"}, {"created_at", "NOW"}}},
        {"INSERT INTO worktree (worktree_id, session_id, worktree_path, created_at, updated_at) VALUES ('w','s','/p',1,2)",
         {{"worktree_status", "'active'"}, {"worktree_branch", "''"}, {"merged_target_hash", "''"}, {"merged_at", "0"}}},
        {"INSERT INTO multi_root_path (root_path_id, root_absolute_path) VALUES ('r', '/a')",
         {{"deleted_at", "NULL"}, {"created_at", "NOW"}}},
        {"INSERT INTO session_project (project_id, session_id) VALUES ('p', 's')", {{"created_at", "NOW"}}},
        {"INSERT INTO fast_apply_record (fast_apply_record_id, source_id, source_type, code_before, edit_plan, "
         "edit_instruction, edit_context, full_prompt, code_after) VALUES ('f','s','toolcall','a','b','c','d','e','g')",
         {{"deleted_at", "0"}, {"created_at", "NOW"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insert);
        auto ins = conn_.execute({c.insert, {}});
        ASSERT_TRUE(ins) << ins.error().message;
        // Takes the table name out of the insert. "INSERT INTO " has 12 characters, and the name
        // runs to the next space: for "INSERT INTO project (" that space is at 19, so 19 - 12 = 7
        // characters give "project".
        const std::string table = std::string(c.insert).substr(12, std::string(c.insert).find(' ', 12) - 12);
        // Looks the row up by rowid, which also works for tables whose own key is text.
        auto row = conn_.query_first({"SELECT * FROM \"" + table + "\" WHERE rowid = ?", {ins->last_insert_id}});
        ASSERT_TRUE(row && *row);
        for (const auto& [column, expected] : c.expect) {
            const auto* v = (*row)->get(column);
            // A null pointer means that the table has no such column, which is a different failure
            // from a wrong default. It has to be ruled out before the value is dereferenced.
            ASSERT_NE(v, nullptr) << column;
            EXPECT_EQ(value_text(*v), expected) << table << "." << column;
        }
    }
}

// Each list is a short story about one table: a first row that is accepted, then rows that differ
// from it in chosen columns. A refused row shows which columns are unique together or may not be
// null, and an accepted one shows where the constraint ends.
TEST_F(CreatedTables, UniqueAndNotNullConstraints) {
    struct Step {
        const char* sql;
        bool ok;
    };
    // In the first list, 'q' is accepted with biz_project_id 'b' although 'p' has it too, since
    // the users differ. 'r' is refused because 'q' already holds the pair ('u2', 'b'). Further
    // down, a rules_attachment row may be inserted again once the earlier one has deleted_at set,
    // so only undeleted rows compete. Snapshot rows without a plan_item_id may repeat, those with
    // one may not. In agent the name clashes, not unique_name, and plan_item accepts the very same
    // row twice.
    const std::vector<std::vector<Step>> cases = {
        {{"INSERT INTO project (project_id, user_id, biz_project_id) VALUES ('p', 'u1', 'b')", true},
         {"INSERT INTO project (project_id, user_id, biz_project_id) VALUES ('p', 'u2', 'c')", false},
         {"INSERT INTO project (project_id, user_id, biz_project_id) VALUES ('q', 'u2', 'b')", true},
         {"INSERT INTO project (project_id, user_id, biz_project_id) VALUES ('r', 'u2', 'b')", false}},
        {{"INSERT INTO chat_session (session_id, project_id) VALUES ('s', 'p')", true},
         {"INSERT INTO chat_session (session_id, project_id) VALUES ('s', 'q')", false},
         {"INSERT INTO chat_session (session_id, project_id) VALUES ('t', 'p')", true}},
        {{"INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
          "rewritten_user_message, turn_status, error_message, context) VALUES ('s','t','r','m','q','w','x','e','c')", true},
         {"INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
          "rewritten_user_message, turn_status, error_message, context) VALUES ('s','u','r','m','q','w','x','e','c')", false},
         {"INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
          "rewritten_user_message, turn_status, error_message) VALUES ('s','v','r','n','q','w','x','e')", false}},
        {{"INSERT INTO agent_run (agent_run_id, agent_id) VALUES ('r', 'a')", true},
         {"INSERT INTO agent_run (agent_run_id, agent_id) VALUES ('r', 'b')", false},
         {"INSERT INTO agent_run (agent_run_id, agent_id, parent_run_id) VALUES ('s', 'a', 'r')", true}},
        {{"INSERT INTO agent (agent_id, user_id, agent_type, name, description, built_in_tool_list, prompt, unique_name) "
          "VALUES ('a','u','t','n','d','l','p','x')", true},
         {"INSERT INTO agent (agent_id, user_id, agent_type, name, description, built_in_tool_list, prompt) "
          "VALUES ('b','u','t','n','d','l','p')", false},
         {"INSERT INTO agent (agent_id, user_id, agent_type, name, description, built_in_tool_list, prompt, unique_name) "
          "VALUES ('c','u','t','m','d','l','p','x')", true}},
        {{"INSERT INTO mcp_server_agent_relation (mcp_server_id, agent_id) VALUES ('m', 'a')", true},
         {"INSERT INTO mcp_server_agent_relation (mcp_server_id, agent_id) VALUES ('m', 'a')", false},
         {"INSERT INTO mcp_server_agent_relation (mcp_server_id, agent_id) VALUES ('m', 'b')", true}},
        {{"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, updated_at) VALUES ('p', 'm', 1)", false},
         {"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, created_at, updated_at) VALUES ('p','m',1,1)", true},
         {"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, created_at, updated_at) VALUES ('p','m',1,1)", false},
         {"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, relation_type, created_at, updated_at) "
          "VALUES ('p','m','other',1,1)", true}},
        {{"INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) VALUES ('h','s','m','[]',1)", true},
         {"INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) VALUES ('i','s','m','[]',1)", true},
         {"INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) VALUES ('h','s','n','[]',1)", false}},
        {{"INSERT INTO server_history_info (history_id, client_history_id, task_id, messages, updated_at, source, "
          "agent_type, history_source) VALUES ('h','c','t','[]',2,'s','a','client')", false},
         {"INSERT INTO server_history_info (history_id, client_history_id, task_id, messages, created_at, updated_at, "
          "source, agent_type, history_source) VALUES ('h','c','t','[]',1,2,'s','a','client')", true},
         {"INSERT INTO server_history_info (history_id, client_history_id, task_id, messages, created_at, updated_at, "
          "source, agent_type, history_source) VALUES ('i','c','t','[]',1,2,'s','a','client')", true},
         {"INSERT INTO server_history_info (history_id, client_history_id, task_id, messages, created_at, updated_at, "
          "source, agent_type, history_source) VALUES ('h','d','t','[]',1,2,'s','a','client')", false}},
        {{"INSERT INTO user_configuration (uc_id, user_id, configuration) VALUES ('c', 'u', '{}')", true},
         {"INSERT INTO user_configuration (uc_id, user_id, configuration) VALUES ('d', 'u', '{}')", false},
         {"INSERT INTO user_configuration (uc_id, user_id, configuration) VALUES ('c', 'v', '{}')", false}},
        {{"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES ('u','prod','f','{}')", true},
         {"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES ('u','ovra','f','{}')", true},
         {"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES ('u','prod','f','[]')", false}},
        {{"INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version) VALUES ('c','x','s','t','1')", true},
         {"INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version) VALUES ('d','x','s','t','1')", false},
         {"INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version) VALUES ('d','x','s','u','1')", true}},
        {{"INSERT INTO core_memory (memento_id, content, scope, title, version) VALUES ('m','c','user','t','1')", true},
         {"INSERT INTO core_memory (memento_id, content, scope, title, version) VALUES ('m','d','user','t','1')", false}},
        {{"INSERT INTO plan_item_core_memory_snapshot (picms_id, toolcall_id, memento_id, snapshot_type, scope, content) "
          "VALUES ('p','t','m','x','user','c')", true},
         {"INSERT INTO plan_item_core_memory_snapshot (picms_id, toolcall_id, memento_id, snapshot_type, scope, content) "
          "VALUES ('q','t','m','x','user','c')", true},
         {"INSERT INTO plan_item_core_memory_snapshot (picms_id, plan_item_id, toolcall_id, memento_id, snapshot_type, "
          "scope, content) VALUES ('r','i','t','m','x','user','c')", true},
         {"INSERT INTO plan_item_core_memory_snapshot (picms_id, plan_item_id, toolcall_id, memento_id, snapshot_type, "
          "scope, content) VALUES ('s','i','t','m','x','user','c')", false}},
        {{"INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id) VALUES ('m','s','r')", true},
         {"INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id) VALUES ('m','s','r')", false},
         {"UPDATE rules_attachment SET deleted_at = 5 WHERE message_id = 'm'", true},
         {"INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id) VALUES ('m','s','r')", true}},
        {{"INSERT INTO worktree (worktree_id, session_id, worktree_path, created_at, updated_at) VALUES ('w','s','/p',1,2)", true},
         {"INSERT INTO worktree (worktree_id, session_id, worktree_path, created_at, updated_at) VALUES ('w','t','/q',1,2)", false},
         {"INSERT INTO worktree (worktree_id, session_id, worktree_path, updated_at) VALUES ('x','s','/p',2)", false}},
        {{"INSERT INTO multi_root_path (root_path_id, root_absolute_path) VALUES ('r', '/a')", true},
         {"INSERT INTO multi_root_path (root_path_id, root_absolute_path) VALUES ('s', '/a')", false},
         {"INSERT INTO multi_root_path (root_path_id, root_absolute_path) VALUES ('r', '/b')", false}},
        {{"INSERT INTO session_project (project_id, session_id) VALUES ('p', 's')", true},
         {"INSERT INTO session_project (project_id, session_id) VALUES ('q', 's')", true},
         {"INSERT INTO session_project (project_id, session_id) VALUES ('p', 's')", false}},
        {{"INSERT INTO staging (staging_id, chat_session_id, project_id, file_path) VALUES ('s','c','p','f')", true},
         {"INSERT INTO staging (staging_id, chat_session_id, project_id, file_path) VALUES ('s','c','p','g')", true},
         {"INSERT INTO staging (staging_id, chat_session_id, project_id, file_path) VALUES ('t','c','p','f')", false}},
        {{"INSERT INTO fast_apply_record (fast_apply_record_id, source_id, source_type, code_before, edit_plan, "
          "edit_instruction, edit_context, full_prompt, code_after) VALUES ('f','s','toolcall','a','b','c','d','e','g')", true},
         {"INSERT INTO fast_apply_record (fast_apply_record_id, source_id, source_type, code_before, edit_plan, "
          "edit_instruction, edit_context, full_prompt, code_after) VALUES ('g','s','toolcall','a','b','c','d','e','g')", false}},
        {{"INSERT INTO plan_item (plan_item_id, guideline_id, task_id, tool_id, tool_name, tool_params, tool_status, "
          "thought) VALUES ('p','g','t','i','n','{}','s','th')", true},
         {"INSERT INTO plan_item (plan_item_id, guideline_id, task_id, tool_id, tool_name, tool_params, tool_status, "
          "thought) VALUES ('p','g','t','i','n','{}','s','th')", true}},
    };
    // The steps of a list depend on the rows before them and must keep their order. The lists use
    // different tables, so they do not disturb each other on the shared database.
    for (const auto& steps : cases) {
        for (const auto& s : steps) {
            auto r = conn_.execute({s.sql, {}});
            // A failed check does not stop the loop, so one run reports every step that went
            // wrong.
            EXPECT_EQ(r.has_value(), s.ok) << s.sql;
            // A refusal counts only if a constraint caused it. A misspelt column or table would
            // fail as well, but with another code, and would otherwise pass for the expected
            // refusal.
            if (!s.ok && !r) {
                EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT) << s.sql;
            }
        }
    }
}

// A database whose version rows and stored scripts are lost: every migration runs again on the
// complete schema, succeeds and changes nothing.
TEST_F(CreatedTables, EveryMigrationRunsAgainOnItsOwnObjects) {
    // Holds the CREATE text of every object, so an added column, a lost index or a rebuilt table
    // would show up in the comparison after the second run.
    const auto before = schema();
    // Both tables are emptied and kept. With no version recorded, the runner takes all 57
    // migrations for pending while their tables, columns and indexes are already there.
    exec("DELETE FROM seaql_migrations; DELETE FROM migration_sql_store");
    LogCapture log;
    auto r = run_all();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 57);
    EXPECT_FALSE(log.has("Failed to create index"));
    // Migrations that tolerate existing indexes say so, as they always did.
    EXPECT_EQ(log.count("[migration] create index error "), 3u + 11u);
}

// A build that knows none of these versions undoes them all with the stored down texts.
TEST_F(CreatedTables, StoredDownTextsUndoTheWholeSchema) {
    const auto list = migration_list();
    // Gives the versions distinct times in list order, 1 for the first and 57 for the last. The
    // undoing below then does not depend on how close together the real times were.
    for (std::size_t i = 0; i < list.size(); ++i)
        ASSERT_TRUE(conn_.execute({"UPDATE seaql_migrations SET applied_at = ? WHERE version = ?",
                                   {static_cast<std::int64_t>(i + 1), list[i].name}}));
    exec("INSERT INTO chat_session (session_id, project_id) VALUES ('s', 'p')");
    // With an empty list every recorded version is unknown, so all of them are undone with their
    // stored texts and nothing is left to apply. The map still needs both directions, even if they
    // are empty.
    auto r = run_migrations(conn_, {}, {{"up", {}}, {"down", {}}});
    ASSERT_TRUE(r) << r.error().message;
    // Filters by tbl_name rather than name, so that indexes are counted with the table they belong
    // to. A zero therefore covers leftover indexes as well as tables.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE tbl_name NOT IN "
                    "('sqlite_sequence', 'migration_sql_store', 'seaql_migrations')"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM migration_sql_store"), 0);
    // The session row lives on in the copy taken before the first destructive rollback.
    std::size_t copies = 0;
    // The newest version, m20260330, has no down texts and needs no copy. The name searched for
    // belongs to a version whose down text does lose data, and it must have been copied exactly
    // once. The rest of the file name is not checked.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        if (e.path().filename().string().starts_with("database.db.rollback-m20260309_000001_add_context_to_chat_session-"))
            ++copies;
    EXPECT_EQ(copies, 1u);
}

// The migrations' own down steps, newest first, also take the schema apart.
TEST_F(CreatedTables, DownStepsUndoTheWholeSchema) {
    auto list = migration_list();
    SchemaManager sm(conn_);
    // Goes backwards because later migrations change tables that earlier ones create; a table must
    // not be dropped before the steps that alter it have been undone. The steps are called
    // directly, without the runner, so only the schema is checked and not the version rows.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto r = it->down(sm);
        ASSERT_TRUE(r) << it->name << ": " << r.error().message;
    }
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE tbl_name NOT IN "
                    "('sqlite_sequence', 'migration_sql_store', 'seaql_migrations')"),
              0);
}

// For databases that stopped halfway. Each test builds a prefix of the list, plants something
// unusual and then runs the rest.
class PartialSchema : public DbTest {
protected:
    // Applies the first n migrations. List and SQL map are both cut to that prefix. A later call
    // has to use a prefix at least as long, because recorded versions that are missing from the
    // list count as unknown and are rolled back.
    SqlResult<void> run_first(std::size_t n) {
        auto list = migration_list();
        list.resize(n);
        return run_migrations(conn_, list, build_sql_map(list));
    }
    // Counts from 0, so run_first(position(x)) stops just before x: at index 4, the migrations 0
    // to 3 run. An unknown name gives the size of the list, and run_first would then apply
    // everything.
    static std::size_t position(std::string_view name) {
        auto list = migration_list();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name) return i;
        return list.size();
    }
};

TEST_F(PartialSchema, ColumnGroupsAddOnlyTheMissingColumns) {
    ASSERT_TRUE(run_first(position("m20250321_000001_modify_chat_turn_table")));
    // One of the three columns that the next migration adds is already there, with a default of
    // its own. Adding it again would be an error in SQLite, so the migration has to check column
    // by column and not the group as a whole.
    exec(R"(ALTER TABLE "chat_turn" ADD COLUMN "agent_name" text NOT NULL DEFAULT 'kept')");
    ASSERT_TRUE(run_first(position("m20260120_000001_modify_agent_table_enterprise")));
    // The same situation for the agent table, with the last of its four enterprise columns
    // present.
    exec(R"(ALTER TABLE "agent" ADD COLUMN "enterprise_version" integer NOT NULL DEFAULT 7)");
    auto r = run_all();
    ASSERT_TRUE(r) << r.error().message;
    for (const char* c : {"agent_id", "agent_name", "additional_context"}) EXPECT_TRUE(has_column("chat_turn", c)) << c;
    for (const char* c : {"enterprise_agent_id", "enterprise_tenant_id", "enterprise_user_id", "enterprise_version"})
        EXPECT_TRUE(has_column("agent", c)) << c;
    // SQLite keeps a default as SQL source, with its quotes, so the stored text is 'kept'
    // including them. Inside an SQL string each quote is doubled, hence the three in a row. The
    // comparison gives 1 if the planted column was left alone.
    EXPECT_EQ(count("SELECT dflt_value = '''kept''' FROM pragma_table_info('chat_turn') WHERE name = 'agent_name'"), 1);
}

TEST_F(PartialSchema, ExistingTablesAreLeftAsTheyAre) {
    // Plants two obstacles: a checkpoint table with other columns than the migrations would
    // create, and an index name taken by an unrelated table. Index names are unique across a whole
    // SQLite database, so a migration that wants idx_session_id cannot create it.
    exec("CREATE TABLE checkpoint (id INTEGER PRIMARY KEY, agent_id TEXT, task_id TEXT);"
         "INSERT INTO checkpoint (agent_id, task_id) VALUES ('a', 't');"
         "CREATE TABLE other (x); CREATE INDEX idx_session_id ON other (x)");
    LogCapture log;
    auto r = run_all();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(log.has("[migration] create index error "));
    // Exactly one line, for the name taken above. The missing index is logged and does not end the
    // run, as the table and index checked next show.
    EXPECT_EQ(log.count("[migration] create index error "), 1u);
    EXPECT_TRUE(has_table("task"));
    EXPECT_TRUE(has_index("idx_task_id"));
    // The old table is not replaced, so it never gets a content column, but later steps still work
    // on it: the agent_id it was created with is gone at the end. Its row survives the whole run.
    EXPECT_FALSE(has_column("checkpoint", "agent_id"));
    EXPECT_FALSE(has_column("checkpoint", "content"));
    EXPECT_FALSE(has_index("uniq_checkpoint_task_id"));
    EXPECT_EQ(count("SELECT count(*) FROM checkpoint WHERE task_id = 't'"), 1);
}

TEST_F(PartialSchema, SessionProjectLinksAreCopiedFromSessions) {
    ASSERT_TRUE(run_first(position("m20260106_000001_create_session_project_table")));
    // Three sessions with distinct times; the third has an empty project_id and therefore no
    // project to link to.
    exec("INSERT INTO chat_session (session_id, project_id, created_at) VALUES ('s1', 'p1', 11), ('s2', 'p2', 22), "
         "('s3', '', 33)");
    LogCapture log;
    ASSERT_TRUE(run_all());
    // Two of the three rows are copied. The leading "info" is the level name from the capture's
    // pattern, so the level is checked along with the text.
    EXPECT_TRUE(log.has("info [migration] migrated 2 rows from chat_session to session_project"));
    EXPECT_EQ(count("SELECT count(*) FROM session_project"), 2);
    // The link takes over the time of its session. Had the column default been used, this would be
    // the current time and not 22.
    EXPECT_EQ(count("SELECT created_at FROM session_project WHERE session_id = 's2' AND project_id = 'p2'"), 22);
}

TEST_F(PartialSchema, FailedSessionCopyRecordsNoVersionAndIsRetried) {
    ASSERT_TRUE(run_first(position("m20260106_000001_create_session_project_table")));
    // Takes the source table away under its expected name, so the copy fails after the earlier
    // migrations have all succeeded. Renaming keeps the table whole and lets the test put it back
    // later.
    exec("ALTER TABLE chat_session RENAME TO chat_session_aside");
    {
        LogCapture log;
        auto r = run_all();
        ASSERT_FALSE(r);
        EXPECT_TRUE(log.has("[migration] failed to migrate data from chat_session to session_project: "));
    }
    // Neither bookkeeping table may mention the version, or the next run would take it for applied
    // and the links would never be copied.
    EXPECT_EQ(count("SELECT count(*) FROM seaql_migrations WHERE version = 'm20260106_000001_create_session_project_table'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM migration_sql_store WHERE version = 'm20260106_000001_create_session_project_table'"), 0);
    // The new table goes too, because it was created in the same transaction as the failed copy.
    // multi_root_path belongs to the next migration in the list, which is not reached after a
    // failure.
    EXPECT_FALSE(has_table("session_project"));
    EXPECT_FALSE(has_table("multi_root_path"));

    // Puts the source table back and adds one session, so the retry has exactly one row to copy.
    exec("ALTER TABLE chat_session_aside RENAME TO chat_session;"
         "INSERT INTO chat_session (session_id, project_id) VALUES ('s1', 'p1')");
    LogCapture log;
    // The second run picks up at the version that failed. It creates the table, copies the row and
    // goes on to the migrations behind it, which multi_root_path proves.
    ASSERT_TRUE(run_all());
    EXPECT_TRUE(log.has("[migration] migrated 1 rows from chat_session to session_project"));
    EXPECT_EQ(count("SELECT count(*) FROM session_project"), 1);
    EXPECT_TRUE(has_table("multi_root_path"));
}
