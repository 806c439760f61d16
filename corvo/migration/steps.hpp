#pragma once
// Steps the migrations share: table creation with its indexes, guarded column changes, and a
// factory for migrations that only add columns.

#include "migration/migration.hpp"

#include <string_view>

namespace corvo::migration {

// A table's definitions, built fresh on every call of its module function.
struct TableSchema {
    CreateTable create;
    std::vector<CreateIndex> indexes;
    DropTable drop;
};

inline constexpr std::string_view create_index_warning = "[migration] create index error ";
inline constexpr std::string_view create_unique_index_warning = "[migration] create unique index error ";
inline constexpr std::string_view drop_index_warning = "[migration] drop index error ";

// Shorthands for the columns most tables share.
inline ColumnDef id_column() { return col("id").big_integer().not_null().auto_increment().primary_key(); }
inline ColumnDef text_not_null(std::string name) { return col(std::move(name)).text().not_null(); }
inline ColumnDef time_not_null_now(std::string name) { return col(std::move(name)).big_integer().not_null().default_now(); }
inline ColumnDef time_now(std::string name) { return col(std::move(name)).big_integer().default_now(); }
inline ColumnDef deleted_at_zero() { return col("deleted_at").big_integer().not_null().default_int(0); }

namespace steps {

StatementList statements(const TableSchema& t);
void append(StatementList& to, const std::vector<CreateIndex>& indexes);

SqlResult<void> run_all(SchemaManager& sm, const StatementList& list);

// Each index in order; a failure is logged as `warning` followed by the error and the next goes on.
void create_indexes_logged(SchemaManager& sm, const std::vector<CreateIndex>& indexes,
                           std::string_view warning = create_index_warning);
// Each index in order; the first failure ends the step.
SqlResult<void> create_indexes(SchemaManager& sm, const std::vector<CreateIndex>& indexes);
// Each index that does not exist yet; the first failure ends the step.
SqlResult<void> create_missing_indexes(SchemaManager& sm, const std::vector<CreateIndex>& indexes);

// Skips an existing table (and its indexes); otherwise creates it and its indexes, logging index
// failures.
SqlResult<void> table_step(SchemaManager& sm, const TableSchema& t);

SqlResult<void> add_column_if_missing(SchemaManager& sm, const AlterTable& add);
SqlResult<void> drop_column_if_present(SchemaManager& sm, const std::string& table, const std::string& column);

// The drop-column statement undoing an add-column statement.
AlterTable undo(const AlterTable& add);

}  // namespace steps

// A migration that creates one table: its texts are the table's statements and its drop; the
// down step drops the table.
Migration table_migration(std::string name, TableSchema (*table)(), Step up);

// A migration that adds a column when missing and then creates its index when missing; down
// drops the index (ignoring failure) and the column when present.
Migration column_with_index_migration(std::string name, AlterTable add, CreateIndex index);

// What a column migration's down direction holds.
enum class ColumnDown {
    drop,        // down texts drop the columns; the down step drops those present
    texts_only,  // down texts drop the columns; the down step keeps them
    none,        // no down texts; the down step keeps the columns
};

// A migration whose up step adds each of `adds` that its table lacks, in order.
Migration column_migration(std::string name, std::vector<AlterTable> adds, ColumnDown down = ColumnDown::drop);

}  // namespace corvo::migration
