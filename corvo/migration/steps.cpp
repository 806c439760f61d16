#include "migration/steps.hpp"

#include "corvo/base/log.hpp"

namespace corvo::migration {

namespace steps {

StatementList statements(const TableSchema& t) {
    StatementList out{t.create};
    append(out, t.indexes);
    return out;
}

void append(StatementList& to, const std::vector<CreateIndex>& indexes) {
    for (const auto& i : indexes) to.emplace_back(i);
}

SqlResult<void> run_all(SchemaManager& sm, const StatementList& list) {
    for (const auto& s : list)
        if (auto r = sm.run(s); !r) return r;
    return {};
}

void create_indexes_logged(SchemaManager& sm, const std::vector<CreateIndex>& indexes, std::string_view warning) {
    for (const auto& i : indexes)
        if (auto r = sm.create_index(i); !r) CORVO_LOG_WARN("{}{}", warning, diagnostic(r.error()));
}

SqlResult<void> create_indexes(SchemaManager& sm, const std::vector<CreateIndex>& indexes) {
    for (const auto& i : indexes)
        if (auto r = sm.create_index(i); !r) return r;
    return {};
}

SqlResult<void> create_missing_indexes(SchemaManager& sm, const std::vector<CreateIndex>& indexes) {
    for (const auto& i : indexes) {
        auto has = sm.has_index(i.name);
        if (!has) return std::unexpected(std::move(has.error()));
        if (*has) continue;
        if (auto r = sm.create_index(i); !r) return r;
    }
    return {};
}

SqlResult<void> table_step(SchemaManager& sm, const TableSchema& t) {
    auto has = sm.has_table(t.create.table);
    if (!has) return std::unexpected(std::move(has.error()));
    if (*has) return {};
    if (auto r = sm.create_table(t.create); !r) return r;
    create_indexes_logged(sm, t.indexes);
    return {};
}

SqlResult<void> add_column_if_missing(SchemaManager& sm, const AlterTable& add) {
    const auto& column = std::get<AddColumn>(add.change).column;
    auto has = sm.has_column(add.table, column.name());
    if (!has) return std::unexpected(std::move(has.error()));
    if (*has) return {};
    return sm.alter_table(add);
}

SqlResult<void> drop_column_if_present(SchemaManager& sm, const std::string& table, const std::string& column) {
    auto has = sm.has_column(table, column);
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return {};
    return sm.alter_table(drop_column(table, column));
}

AlterTable undo(const AlterTable& add) {
    return drop_column(add.table, std::get<AddColumn>(add.change).column.name());
}

}  // namespace steps

Migration column_migration(std::string name, std::vector<AlterTable> adds, ColumnDown down) {
    Migration m;
    m.name = std::move(name);
    m.up_statements = [adds] { return StatementList(adds.begin(), adds.end()); };
    m.down_statements = [adds, down] {
        StatementList out;
        if (down != ColumnDown::none)
            for (const auto& a : adds) out.emplace_back(steps::undo(a));
        return out;
    };
    m.up = [adds](SchemaManager& sm) -> SqlResult<void> {
        for (const auto& a : adds)
            if (auto r = steps::add_column_if_missing(sm, a); !r) return r;
        return {};
    };
    m.down = [adds, down](SchemaManager& sm) -> SqlResult<void> {
        if (down != ColumnDown::drop) return {};
        for (const auto& a : adds) {
            auto d = steps::undo(a);
            if (auto r = steps::drop_column_if_present(sm, d.table, std::get<DropColumn>(d.change).column); !r)
                return r;
        }
        return {};
    };
    return m;
}

Migration table_migration(std::string name, TableSchema (*table)(), Step up) {
    Migration m;
    m.name = std::move(name);
    m.up_statements = [table] { return steps::statements(table()); };
    m.down_statements = [table] { return StatementList{table().drop}; };
    m.up = std::move(up);
    m.down = [table](SchemaManager& sm) { return sm.drop_table(table().drop); };
    return m;
}

Migration column_with_index_migration(std::string name, AlterTable add, CreateIndex index) {
    Migration m;
    m.name = std::move(name);
    m.up_statements = [add, index] { return StatementList{add, index}; };
    m.down_statements = [add, index] { return StatementList{drop_index(index.name), steps::undo(add)}; };
    m.up = [add, index](SchemaManager& sm) -> SqlResult<void> {
        if (auto r = steps::add_column_if_missing(sm, add); !r) return r;
        return steps::create_missing_indexes(sm, {index});
    };
    m.down = [add, index](SchemaManager& sm) -> SqlResult<void> {
        (void)sm.drop_index(drop_index(index.name));
        auto d = steps::undo(add);
        return steps::drop_column_if_present(sm, d.table, std::get<DropColumn>(d.change).column);
    };
    return m;
}

}  // namespace corvo::migration
