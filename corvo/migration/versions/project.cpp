#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

#include "corvo/base/log.hpp"

namespace corvo::migration::versions {

namespace {

TableSchema multi_root_path_table() {
    return {{"multi_root_path",
             {id_column(), text_not_null("root_path_id"), text_not_null("root_absolute_path"),
              time_not_null_now("created_at"), time_not_null_now("updated_at"), col("deleted_at").big_integer().null()}},
            {unique_index("uniq_root_path_id", "multi_root_path", {"root_path_id"}),
             unique_index("uniq_root_absolute_path", "multi_root_path", {"root_absolute_path"})},
            drop_table("multi_root_path")};
}

TableSchema session_project_table() {
    return {{"session_project",
             {id_column(), text_not_null("project_id"), text_not_null("session_id"), time_not_null_now("created_at")}},
            {unique_index("uniq_session_project_project_id_session_id_unique", "session_project",
                          {"project_id", "session_id"}),
             index("idx_session_project_session_id_project_id", "session_project", {"session_id", "project_id"})},
            drop_table("session_project")};
}

constexpr std::string_view session_copy_sql =
    "\n"
    "                INSERT INTO session_project (project_id, session_id, created_at)\n"
    "                SELECT project_id, session_id, created_at\n"
    "                FROM chat_session\n"
    "                WHERE project_id != '' AND project_id IS NOT NULL\n"
    "                ";

}  // namespace

Migration m20251231_000001_modify_project_table() {
    return column_migration(
        "m20251231_000001_modify_project_table",
        {add_column("project", col("workspace_status").text().not_null().default_text("single_root")),
         add_column("project", col("transient_fallback_project_id").text().null())},
        ColumnDown::none);
}

Migration m20260105_000001_create_multi_root_path_table() {
    return table_migration("m20260105_000001_create_multi_root_path_table", multi_root_path_table,
                           [](SchemaManager& sm) { return steps::table_step(sm, multi_root_path_table()); });
}

// A failed copy fails the migration (and records no version), so the next start-up copies
// again instead of leaving session_project empty for good.
Migration m20260106_000001_create_session_project_table() {
    auto m = table_migration(
        "m20260106_000001_create_session_project_table", session_project_table,
        [](SchemaManager& sm) -> SqlResult<void> {
            auto t = session_project_table();
            auto has = sm.has_table(t.create.table);
            if (!has) return std::unexpected(std::move(has.error()));
            if (*has) return {};
            if (auto r = sm.create_table(t.create); !r) return r;
            steps::create_indexes_logged(sm, {t.indexes[0]}, create_unique_index_warning);
            steps::create_indexes_logged(sm, {t.indexes[1]}, create_index_warning);
            auto copied = sm.execute_sql(session_copy_sql);
            if (!copied) {
                CORVO_LOG_WARN("[migration] failed to migrate data from chat_session to session_project: {}",
                               diagnostic(copied.error()));
                return std::unexpected(std::move(copied.error()));
            }
            CORVO_LOG_INFO("[migration] migrated {} rows from chat_session to session_project", *copied);
            return {};
        });
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_table("session_project");
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        return sm.drop_table(session_project_table().drop);
    };
    return m;
}

}  // namespace corvo::migration::versions
