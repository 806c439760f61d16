/*
 * Assembles the ordered migrations and their rendered SQL and hands both to the runner. Each of
 * the two run functions builds one list, derives the up and down texts from that same list and
 * passes the pair to run_migrations, so a listed name has a text in both directions. Nothing is
 * cached: a call builds fresh values, and rendering does not touch a database. The agent and
 * snapshot variants differ only in the list they use.
 */
#include "migration/migration.hpp"
#include "migration/run.hpp"
#include "migration/tables.hpp"
#include "migration/versions/versions.hpp"

namespace corvo::migration {

// The runner applies missing names in this order and does not sort by date: going by the function
// names, the second entry is later than the third. Add new migrations at the end. One put in the
// middle would run in its place on a new database but after its successors on an existing one.
// Removing an entry makes its version unknown, and a start with rollback enabled would then try to
// undo it. Names must differ, since a second entry of the same name fails on the primary key of
// the version table.
MigrationList migration_list() {
    using namespace versions;
    MigrationList list;
    // Matches the number of entries below; a wrong number costs memory or a reallocation, not
    // correctness.
    list.reserve(57);
    list.push_back(create_table());
    list.push_back(m20250815_000001_create_agent_run_table());
    list.push_back(m20250104_000001_modify_chat_message_table());
    list.push_back(snapshot::m20250103_000001_modify_snapshot_file_table());
    list.push_back(m20250311_000001_create_chat_message_chat_table());
    list.push_back(m20250317_000001_modify_chat_session_table());
    list.push_back(snapshot::m20250314_000001_add_mode_to_snapshot_file_table());
    list.push_back(snapshot::m20250314_000002_add_mode_to_snapshot_table());
    list.push_back(snapshot::m20250316_000001_add_migrated_to_snapshot_table());
    list.push_back(snapshot::m20250316_000002_add_migrated_to_snapshot_file_table());
    list.push_back(m20250318_000001_modify_chat_turn_table());
    list.push_back(m20250321_000001_modify_chat_turn_table());
    list.push_back(m20250321_000003_create_agent_table());
    list.push_back(m20250328_000001_modify_plan_item_table());
    list.push_back(m20250328_000002_create_mcp_server_agent_relation_table());
    list.push_back(m20250422_000001_modify_agent_table());
    list.push_back(m20250423_000001_modify_chat_turn_table());
    list.push_back(m20250409_104514_create_history_v2_table());
    list.push_back(m20250509_000001_modify_plan_item_table());
    list.push_back(m20250520_000001_modify_history_v2_table());
    list.push_back(m20250521_000001_modify_history_v2_table());
    list.push_back(m20250624_000001_create_configuration_table());
    list.push_back(m20250709_034130_create_todo_list());
    list.push_back(m20250723_000001_modify_history_v2_table());
    list.push_back(m20250730_000001_modify_history_v2_table());
    list.push_back(m20250801_000001_modify_todo_list_table());
    list.push_back(m20250813_000001_modify_history_v2_table());
    list.push_back(m20250814_000001_modify_history_v2_table());
    list.push_back(m20250818_000001_modify_toolcall_table());
    list.push_back(m20250820_000001_add_toolcall_fields_to_plan_item_table());
    list.push_back(m20250825_000001_modify_mcp_server_agent_relation_table());
    list.push_back(m20250826_000001_todo_list_clear());
    list.push_back(m20250902_000001_create_agent_member_relation_table());
    list.push_back(m20250902_000001_modify_agent_table());
    list.push_back(m20251109_000001_modify_agent_and_mcp_server_agent_relation_table());
    list.push_back(m20250912_000001_modify_chat_session_table());
    list.push_back(m20250915_000001_create_checkpoint_table());
    list.push_back(m20250919_000001_modify_checkpoint_table());
    list.push_back(m20250923_000001_create_server_history_info_table());
    list.push_back(m20251020_000001_modify_chat_session_table());
    list.push_back(m20251030_000001_add_micro_compacted_to_server_history_info());
    list.push_back(m20251113_000001_add_server_task_id_to_task_table());
    list.push_back(m20251023_000001_create_core_memory_table());
    list.push_back(m20251124_000001_create_rules_attachment_table());
    list.push_back(m20251202_000001_create_worktree_table());
    list.push_back(m20251202_000002_modify_chat_session_add_worktree_id());
    list.push_back(m20251202_000003_modify_worktree_table());
    list.push_back(m20251217_000001_create_model_config_cache_table());
    list.push_back(m20260114_000001_add_extra_info_to_server_history_info());
    list.push_back(m20260107_000001_add_agent_run_id_to_history_todo_list());
    list.push_back(m20251231_000001_modify_project_table());
    list.push_back(m20260106_000001_create_session_project_table());
    list.push_back(m20260105_000001_create_multi_root_path_table());
    list.push_back(m20260120_000001_modify_agent_table_enterprise());
    list.push_back(m20260209_000001_update_agent_enterprise_index());
    list.push_back(m20260309_000001_add_context_to_chat_session());
    list.push_back(m20260330_000001_add_micro_compact_strategy());
    return list;
}

std::vector<std::string> version_names() {
    std::vector<std::string> out;
    for (const auto& m : migration_list()) out.push_back(m.name);
    return out;
}

SqlTexts collect_sql(const MigrationList& list, bool up) {
    SqlTexts out;
    // The map sorts by name, so list order is lost here and the runner walks the list itself. A
    // migration without statements still gets an entry with no texts, which the runner tells apart
    // from a missing one.
    for (const auto& m : list) out[m.name] = render_all(up ? m.up_statements() : m.down_statements());
    return out;
}

SqlTexts collect_up_sql() { return collect_sql(migration_list(), true); }
SqlTexts collect_down_sql() { return collect_sql(migration_list(), false); }

MigrationSqlMap build_sql_map(const MigrationList& list) {
    // The runner looks up exactly these two keys; without either, it stops at the first pending
    // migration.
    return {{"up", collect_sql(list, true)}, {"down", collect_sql(list, false)}};
}

dal::SqlResult<void> run_agent_migrations(dal::Connection& conn) {
    const auto list = migration_list();
    return run_migrations(conn, list, build_sql_map(list));
}

dal::SqlResult<void> run_snapshot_migrations(dal::Connection& conn) {
    // Both kinds of database use the same version table name, so a connection must keep to its own
    // list: the runner counts an applied version outside the list as foreign and, with rollback
    // enabled, tries to undo it.
    const auto list = snapshot::migration_list();
    return run_migrations(conn, list, build_sql_map(list));
}

}  // namespace corvo::migration
