#pragma once
// Arguments and replies of the IDE tool commands that type into a running command and reach the
// user's Supabase project.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

inline constexpr std::string_view cmd_send_to_command = "kesto.common.commands.tooling.sendToCommand";
inline constexpr std::string_view cmd_supabase_list_tables = "kesto.extended.integrations.supabase.listTables";
inline constexpr std::string_view cmd_supabase_apply_migration = "kesto.extended.integrations.supabase.applyMigration";

// Written {"commandId", "text", "lastTerminalCursor"}, no cursor as null.
struct SendToCommandParams {
    std::string command_id;
    std::string text;
    std::optional<std::string> last_terminal_cursor;
};
CORVO_JSON_RECORD(SendToCommandParams, (), (command_id, text, last_terminal_cursor))
constexpr json::RecordOptions corvo_json_options(const SendToCommandParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct SendToCommandResult {
    std::string status;
};
CORVO_JSON_RECORD(SendToCommandResult, (), (status))

struct SupabaseListTablesParams {
    std::vector<std::string> schemas;
    std::vector<std::string> tables;
};
CORVO_JSON_RECORD(SupabaseListTablesParams, (), (schemas, tables))

struct SupabaseApplyMigrationParams {
    std::string name;
    std::string query;
};
CORVO_JSON_RECORD(SupabaseApplyMigrationParams, (), (name, query))

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SendToCommandParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SendToCommandResult);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SupabaseListTablesParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SupabaseApplyMigrationParams);
