#pragma once
// The base tables the initial migration creates, one function per table, and the definitions and
// migrations of the snapshot tables that the agent database carries too.

#include "migration/steps.hpp"

namespace corvo::migration {

namespace tables {
TableSchema project();
TableSchema chat_message();
TableSchema chat_session();
TableSchema chat_turn();
TableSchema chat_requirement();
TableSchema chat_message_general();
TableSchema chat_message_task();
TableSchema task();
TableSchema proposal();
TableSchema plan();
TableSchema plan_item();
TableSchema toolcall();
TableSchema fast_apply_record();
}  // namespace tables

namespace snapshot {
TableSchema snapshot();
TableSchema snapshot_file();
TableSchema staging();

// Create-table text of each snapshot table followed by its index texts.
std::vector<std::string> snapshot_create_texts();
// Drop texts of staging, snapshot_file and snapshot, in this order.
std::vector<std::string> snapshot_drop_texts();

// The snapshot database's own first migration: its three tables with their indexes, each table
// left as it is when it exists.
Migration create_table();
Migration m20250103_000001_modify_snapshot_file_table();
Migration m20250314_000001_add_mode_to_snapshot_file_table();
Migration m20250314_000002_add_mode_to_snapshot_table();
Migration m20250316_000001_add_migrated_to_snapshot_table();
Migration m20250316_000002_add_migrated_to_snapshot_file_table();

// The six migrations of a snapshot database file, in their fixed order.
MigrationList migration_list();
}  // namespace snapshot

}  // namespace corvo::migration
