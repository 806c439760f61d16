#pragma once
// Schema statements of the agent database, their SQLite rendering, and the schema manager that
// executes them on the connection of the runner's open transaction.

#include "infrastructure/dal/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::migration {

using dal::SqlError;
using dal::SqlResult;

enum class ColumnType { string, text, integer, big_integer, boolean, json };

struct Constraint {
    enum class Kind { not_null, null, unique, primary_key, auto_increment, default_value } kind;
    std::string expression;  // for default_value: the text written after "DEFAULT "
};

// A column definition: name, at most one type and constraints in the order they were set.
class ColumnDef {
public:
    explicit ColumnDef(std::string name) : name_(std::move(name)) {}

    ColumnDef& string() { return type(ColumnType::string); }
    ColumnDef& text() { return type(ColumnType::text); }
    ColumnDef& integer() { return type(ColumnType::integer); }
    ColumnDef& big_integer() { return type(ColumnType::big_integer); }
    ColumnDef& boolean() { return type(ColumnType::boolean); }
    ColumnDef& json() { return type(ColumnType::json); }

    ColumnDef& not_null() { return add(Constraint::Kind::not_null); }
    ColumnDef& null() { return add(Constraint::Kind::null); }
    ColumnDef& unique_key() { return add(Constraint::Kind::unique); }
    ColumnDef& primary_key() { return add(Constraint::Kind::primary_key); }
    ColumnDef& auto_increment() { return add(Constraint::Kind::auto_increment); }
    ColumnDef& default_now() { return add(Constraint::Kind::default_value, "(strftime('%s', 'now'))"); }
    ColumnDef& default_false() { return add(Constraint::Kind::default_value, "FALSE"); }
    ColumnDef& default_int(std::int64_t v) { return add(Constraint::Kind::default_value, std::to_string(v)); }
    ColumnDef& default_text(std::string_view v);

    const std::string& name() const { return name_; }
    std::string render() const;

private:
    ColumnDef& type(ColumnType t) {
        type_ = t;
        return *this;
    }
    ColumnDef& add(Constraint::Kind k, std::string e = {}) {
        constraints_.push_back({k, std::move(e)});
        return *this;
    }
    std::string name_;
    std::optional<ColumnType> type_;
    std::vector<Constraint> constraints_;
};

inline ColumnDef col(std::string name) { return ColumnDef(std::move(name)); }

struct CreateTable {
    std::string table;
    std::vector<ColumnDef> columns;
    bool if_not_exists = true;
};

struct CreateIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    bool unique = false;
    bool if_not_exists = false;
};

struct DropIndex {
    std::string name;
    bool if_exists = false;
};

struct DropTable {
    std::string table;
    bool if_exists = false;
};

struct AddColumn {
    ColumnDef column;
};
struct DropColumn {
    std::string column;
};
struct RenameColumn {
    std::string from;
    std::string to;
};

// Exactly one change per statement.
struct AlterTable {
    std::string table;
    std::variant<AddColumn, DropColumn, RenameColumn> change;
};

// A ready SQL text the builder does not express; stored and executed unchanged.
struct RawSql {
    std::string sql;
};

using SchemaStatement = std::variant<CreateTable, CreateIndex, DropIndex, DropTable, AlterTable, RawSql>;
using StatementList = std::vector<SchemaStatement>;

std::string quote_identifier(std::string_view name);
std::string render(const SchemaStatement& statement);
std::vector<std::string> render_all(const StatementList& statements);

inline AlterTable add_column(std::string table, ColumnDef column) {
    return {std::move(table), AddColumn{std::move(column)}};
}
inline AlterTable drop_column(std::string table, std::string column) {
    return {std::move(table), DropColumn{std::move(column)}};
}
inline CreateIndex index(std::string name, std::string table, std::vector<std::string> columns,
                         bool unique = false) {
    return {std::move(name), std::move(table), std::move(columns), unique, false};
}
inline CreateIndex unique_index(std::string name, std::string table, std::vector<std::string> columns) {
    return index(std::move(name), std::move(table), std::move(columns), true);
}
inline DropTable drop_table(std::string table) { return {std::move(table), false}; }
inline DropIndex drop_index(std::string name, bool if_exists = false) { return {std::move(name), if_exists}; }

// The error's kind with all its details, for warning texts.
std::string diagnostic(const SqlError& error);
// The kind of the error in words followed by the database's message.
std::string readable(const SqlError& error);

// Executes schema statements and existence checks on one connection (inside the runner's
// transaction).
class SchemaManager {
public:
    explicit SchemaManager(dal::Connection& conn) : conn_(conn) {}

    SqlResult<void> run(const SchemaStatement& statement);
    SqlResult<void> create_table(const CreateTable& s) { return run(s); }
    SqlResult<void> create_index(const CreateIndex& s) { return run(s); }
    SqlResult<void> drop_index(const DropIndex& s) { return run(s); }
    SqlResult<void> drop_table(const DropTable& s) { return run(s); }
    SqlResult<void> alter_table(const AlterTable& s) { return run(s); }

    SqlResult<bool> has_table(std::string_view table);
    SqlResult<bool> has_column(std::string_view table, std::string_view column);
    SqlResult<bool> has_index(std::string_view index);

    // Runs one SQL text without bound values; the number of rows it changed.
    SqlResult<std::uint64_t> execute_sql(std::string_view sql);

    dal::Connection& connection() { return conn_; }

private:
    dal::Connection& conn_;
};

}  // namespace corvo::migration
