#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

namespace corvo::migration::versions {

Migration m20250328_000001_modify_plan_item_table() {
    return column_migration("m20250328_000001_modify_plan_item_table",
                            {add_column("plan_item", col("tool_meta").text().default_text(""))});
}

Migration m20250509_000001_modify_plan_item_table() {
    return column_migration("m20250509_000001_modify_plan_item_table",
                            {add_column("plan_item", col("agent_type").text())});
}

// The index is created only when missing, so a database holding column and index without the
// version row does not fail this migration on every start-up.
Migration m20250818_000001_modify_toolcall_table() {
    return column_with_index_migration("m20250818_000001_modify_toolcall_table",
                                       add_column("toolcall", col("agent_run_id").text().not_null().default_text("")),
                                       index("idx_toolcall_agent_run_id", "toolcall", {"agent_run_id"}));
}

// Both columns hang on the check of `toolcall_id` alone.
Migration m20250820_000001_add_toolcall_fields_to_plan_item_table() {
    auto adds = [] {
        return std::vector<AlterTable>{
            add_column("plan_item", col("toolcall_id").text().not_null().default_text("")),
            add_column("plan_item", col("agent_run_id").text().not_null().default_text(""))};
    };
    Migration m;
    m.name = "m20250820_000001_add_toolcall_fields_to_plan_item_table";
    m.up_statements = [adds] {
        auto a = adds();
        return StatementList(a.begin(), a.end());
    };
    m.down_statements = [adds] {
        StatementList out;
        for (const auto& a : adds()) out.emplace_back(steps::undo(a));
        return out;
    };
    m.up = [m](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_column("plan_item", "toolcall_id");
        if (!has) return std::unexpected(std::move(has.error()));
        if (*has) return {};
        return steps::run_all(sm, m.up_statements());
    };
    m.down = [m](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_column("plan_item", "toolcall_id");
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        return steps::run_all(sm, m.down_statements());
    };
    return m;
}

Migration m20251113_000001_add_server_task_id_to_task_table() {
    return column_migration("m20251113_000001_add_server_task_id_to_task_table",
                            {add_column("task", col("server_task_id").string().null())});
}

}  // namespace corvo::migration::versions
