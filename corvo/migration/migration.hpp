#pragma once
// Migrations of the agent database as data (name, statement lists, up, down), the ordered list of
// the build, the SQL catalogue of their up and down texts, and the runner.

#include "migration/schema.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvo::migration {

using Step = std::function<SqlResult<void>(SchemaManager&)>;

struct Migration {
    std::string name;
    std::function<StatementList()> up_statements;
    std::function<StatementList()> down_statements;
    Step up;
    Step down;  // never called by the runner; rollback executes the stored down text
};

using MigrationList = std::vector<Migration>;
// version name -> the ordered SQL texts of that direction
using SqlTexts = std::map<std::string, std::vector<std::string>>;
// "up" and "down" -> SqlTexts
using MigrationSqlMap = std::map<std::string, SqlTexts>;

// The 57 migrations of the agent database, in their fixed order.
MigrationList migration_list();
// Their version names, in list order.
std::vector<std::string> version_names();
SqlTexts collect_up_sql();
SqlTexts collect_down_sql();
SqlTexts collect_sql(const MigrationList& list, bool up);
MigrationSqlMap build_sql_map(const MigrationList& list);

// Statement texts joined with ";" and nothing else between them.
std::string join_sql(const std::vector<std::string>& texts);

inline constexpr std::string_view version_table = "seaql_migrations";
inline constexpr std::string_view retired_versions[] = {
    "m20250402_000001_modify_agent_table",
    "m20250911_000001_modify_agent_and_mcp_server_agent_relation_table",
};

// Brings the database to the schema of `list`: removes retired version records, rolls back
// versions the list does not know (unless DISABLE_DB_MIGRATION_ROLLBACK is "true"), then applies
// the missing migrations in list order, one transaction each.
SqlResult<void> run_migrations(dal::Connection& conn, const MigrationList& list, const MigrationSqlMap& sql);

}  // namespace corvo::migration
