/*
 * Turns schema statements held as data into SQLite text, runs them, and asks the catalogue about
 * tables, columns and indexes. render picks the form by statement kind and builds on
 * quote_identifier and ColumnDef::render. SchemaManager::run executes that text, while render_all
 * yields the same text for the stored up and down scripts, so a change of wording affects both.
 * Two helpers turn database errors into text, one structured and escaped, one short.
 */
#include "migration/schema.hpp"

#include <algorithm>

namespace corvo::migration {

namespace {

std::string_view declared_type(ColumnType t, bool auto_increment) {
    switch (t) {
        case ColumnType::string: return "varchar";
        case ColumnType::text: return "text";
        case ColumnType::integer: return "integer";
        // SQLite accepts AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY; "bigint"
        // would be refused.
        case ColumnType::big_integer: return auto_increment ? "integer" : "bigint";
        case ColumnType::boolean: return "boolean";
        // SQLite gives a declared type containing TEXT text affinity, so this name behaves like a
        // text column.
        case ColumnType::json: return "json_text";
    }
    return "text";
}

std::string join_quoted(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_identifier(names[i]);
    }
    return out;
}

// Joins lambdas into one visitor. std::visit needs a match for each alternative, so a statement
// kind added without a lambda fails to compile.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

// render writes the expression as it stands, so quoting has to happen here: it's becomes 'it''s'.
ColumnDef& ColumnDef::default_text(std::string_view v) {
    std::string e = "'";
    for (char c : v) {
        if (c == '\'') e += '\'';
        e += c;
    }
    e += '\'';
    return add(Constraint::Kind::default_value, std::move(e));
}

std::string ColumnDef::render() const {
    using K = Constraint::Kind;
    auto has = [&](K k) {
        return std::any_of(constraints_.begin(), constraints_.end(), [k](const Constraint& c) { return c.kind == k; });
    };
    const bool auto_inc = has(K::auto_increment);
    std::string out = quote_identifier(name_);
    if (type_) {
        out += ' ';
        out += declared_type(*type_, auto_inc);
    }
    // Constraints appear in the order they were added, apart from the primary key and
    // auto-increment, which wait until after the loop.
    for (const auto& c : constraints_) {
        switch (c.kind) {
            case K::not_null: out += " NOT NULL"; break;
            case K::null: out += " NULL"; break;
            case K::unique: out += " UNIQUE"; break;
            case K::default_value: out += " DEFAULT " + c.expression; break;
            case K::primary_key:
            case K::auto_increment: break;
        }
    }
    // AUTOINCREMENT has to follow PRIMARY KEY, in whatever order the caller added them: a
    // big_integer id with auto_increment, primary_key and not_null gives "id" integer NOT NULL
    // PRIMARY KEY AUTOINCREMENT. SQLite rejects auto-increment without the primary key.
    if (has(K::primary_key)) out += " PRIMARY KEY";
    if (auto_inc) out += " AUTOINCREMENT";
    return out;
}

// Doubling inner quotes keeps the name one identifier: a"b becomes "a""b". Keywords and names with
// spaces work as well.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string render(const SchemaStatement& statement) {
    return std::visit(
        overloaded{
            [](const CreateTable& s) {
                std::string out = "CREATE TABLE ";
                if (s.if_not_exists) out += "IF NOT EXISTS ";
                out += quote_identifier(s.table) + " ( ";
                for (std::size_t i = 0; i < s.columns.size(); ++i) {
                    if (i) out += ", ";
                    out += s.columns[i].render();
                }
                return out + " )";
            },
            [](const CreateIndex& s) {
                std::string out = "CREATE ";
                if (s.unique) out += "UNIQUE ";
                out += "INDEX ";
                if (s.if_not_exists) out += "IF NOT EXISTS ";
                return out + quote_identifier(s.name) + " ON " + quote_identifier(s.table) + " (" +
                       join_quoted(s.columns) + ")";
            },
            [](const DropIndex& s) {
                return std::string("DROP INDEX ") + (s.if_exists ? "IF EXISTS " : "") + quote_identifier(s.name);
            },
            [](const DropTable& s) {
                return std::string("DROP TABLE ") + (s.if_exists ? "IF EXISTS " : "") + quote_identifier(s.table);
            },
            [](const AlterTable& s) {
                // SQLite's ALTER TABLE takes one change at a time, so adding two columns needs two
                // statements.
                std::string out = "ALTER TABLE " + quote_identifier(s.table) + " ";
                std::visit(overloaded{
                               [&](const AddColumn& c) { out += "ADD COLUMN " + c.column.render(); },
                               [&](const DropColumn& c) { out += "DROP COLUMN " + quote_identifier(c.column); },
                               [&](const RenameColumn& c) {
                                   out += "RENAME COLUMN " + quote_identifier(c.from) + " TO " + quote_identifier(c.to);
                               },
                           },
                           s.change);
                return out;
            },
            [](const RawSql& s) { return s.sql; },
        },
        statement);
}

// Keeps one text per statement in the given order, since a later statement may depend on an
// earlier one.
std::vector<std::string> render_all(const StatementList& statements) {
    std::vector<std::string> out;
    out.reserve(statements.size());
    for (const auto& s : statements) out.push_back(render(s));
    return out;
}

std::string diagnostic(const SqlError& e) {
    std::string message;
    for (char c : e.message) {
        // Escaped so that a quote in the message cannot end the quoted field early: no "x" becomes
        // no \"x\".
        if (c == '"' || c == '\\') message += '\\';
        message += c;
    }
    if (e.kind == SqlError::Kind::custom) return "Custom(\"" + message + "\")";
    return "Exec(SqliteError { code: " + std::to_string(e.code) + ", extended_code: " +
           std::to_string(e.extended_code) + ", message: \"" + message + "\" })";
}

std::string readable(const SqlError& e) {
    if (e.kind == SqlError::Kind::custom) return e.display();
    // Leaves out the codes that diagnostic shows; the runner logs this form.
    return "Execution Error: " + e.message;
}

SqlResult<void> SchemaManager::run(const SchemaStatement& statement) {
    // SQL cannot bind identifiers as parameters, so names are already quoted in the text and the
    // parameter list is empty.
    auto r = conn_.execute({render(statement), {}});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

SqlResult<bool> SchemaManager::has_table(std::string_view table) {
    // This comparison respects case although SQLite ignores it in table names, so pass the name as
    // it was created. Views do not count.
    auto r = conn_.query_first(
        {"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)}});
    if (!r) return std::unexpected(std::move(r.error()));
    return r->has_value();
}

SqlResult<bool> SchemaManager::has_column(std::string_view table, std::string_view column) {
    auto r = conn_.query_first(
        {"SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {std::string(table), std::string(column)}});
    if (!r) return std::unexpected(std::move(r.error()));
    return r->has_value();
}

SqlResult<bool> SchemaManager::has_index(std::string_view index) {
    // Searches by index name alone, whichever table the index belongs to.
    auto r = conn_.query_first(
        {"SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {std::string(index)}});
    if (!r) return std::unexpected(std::move(r.error()));
    return r->has_value();
}

SqlResult<std::uint64_t> SchemaManager::execute_sql(std::string_view sql) {
    // Takes the text as given with no bound values, so callers must quote names and literals
    // themselves.
    auto r = conn_.execute({std::string(sql), {}});
    if (!r) return std::unexpected(std::move(r.error()));
    return r->rows_affected;
}

}  // namespace corvo::migration
