#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

#include "corvo/base/log.hpp"

namespace corvo::migration::versions {

namespace {

TableSchema agent_run_table() {
    return {{"agent_run",
             {id_column(), col("agent_run_id").text().not_null().unique_key(), col("parent_run_id").text(),
              text_not_null("agent_id"), time_not_null_now("created_at"), time_not_null_now("updated_at"),
              col("deleted_at").big_integer()}},
            {unique_index("idx_agent_run_agent_run_id", "agent_run", {"agent_run_id"}),
             index("idx_agent_run_parent_run_id", "agent_run", {"parent_run_id"}),
             index("idx_agent_run_agent_id", "agent_run", {"agent_id"}),
             index("idx_agent_run_deleted_at", "agent_run", {"deleted_at"})},
            drop_table("agent_run")};
}

TableSchema mcp_server_agent_relation_table() {
    return {{"mcp_server_agent_relation",
             {id_column(), text_not_null("mcp_server_id"), text_not_null("agent_id"), time_not_null_now("created_at"),
              time_not_null_now("updated_at")}},
            {unique_index("uniq_mcp_server_relation_mcp_server_id_agent_id", "mcp_server_agent_relation",
                          {"agent_id", "mcp_server_id"}),
             index("idx_mcp_server_relation_mcp_server_id", "mcp_server_agent_relation", {"mcp_server_id"})},
            drop_table("mcp_server_agent_relation")};
}

TableSchema agent_member_relation_table() {
    return {{"agent_member_relation",
             {id_column(), text_not_null("parent_agent_id"), text_not_null("member_agent_id"),
              col("relation_type").text().not_null().default_text("member"),
              col("created_at").big_integer().not_null(), col("updated_at").big_integer().not_null()}},
            {index("idx_agent_member_parent_agent_id", "agent_member_relation", {"parent_agent_id"}),
             unique_index("uk_agent_member_relation", "agent_member_relation",
                          {"parent_agent_id", "member_agent_id", "relation_type"})},
            drop_table("agent_member_relation")};
}

TableSchema agent_table() {
    return {{"agent",
             {id_column(), text_not_null("agent_id"), text_not_null("user_id"), text_not_null("agent_type"),
              text_not_null("name"), text_not_null("description"), text_not_null("built_in_tool_list"),
              text_not_null("prompt"), time_not_null_now("created_at"), time_not_null_now("updated_at")}},
            {unique_index("idx_agent_agent_id", "agent", {"agent_id"}),
             unique_index("idx_unique_name_user_id", "agent", {"name", "user_id"}),
             index("idx_agent_type", "agent", {"agent_type"})},
            drop_table("agent")};
}

}  // namespace

// Indexes that exist already are left alone, so a database holding the table and its indexes
// without the version row does not fail this migration on every start-up.
Migration m20250815_000001_create_agent_run_table() {
    return table_migration("m20250815_000001_create_agent_run_table", agent_run_table,
                           [](SchemaManager& sm) -> SqlResult<void> {
                               auto t = agent_run_table();
                               if (auto r = sm.create_table(t.create); !r) return r;
                               return steps::create_missing_indexes(sm, t.indexes);
                           });
}

Migration m20250328_000002_create_mcp_server_agent_relation_table() {
    return table_migration("m20250328_000002_create_mcp_server_agent_relation_table", mcp_server_agent_relation_table,
                           [](SchemaManager& sm) { return steps::table_step(sm, mcp_server_agent_relation_table()); });
}

Migration m20250825_000001_modify_mcp_server_agent_relation_table() {
    return column_migration(
        "m20250825_000001_modify_mcp_server_agent_relation_table",
        {add_column("mcp_server_agent_relation", col("disabled_tools").text().not_null().default_text("[]"))});
}

Migration m20250902_000001_create_agent_member_relation_table() {
    return table_migration("m20250902_000001_create_agent_member_relation_table", agent_member_relation_table,
                           [](SchemaManager& sm) -> SqlResult<void> {
                               auto t = agent_member_relation_table();
                               auto has = sm.has_table(t.create.table);
                               if (!has) return std::unexpected(std::move(has.error()));
                               if (*has) return {};
                               if (auto r = sm.create_table(t.create); !r) return r;
                               return steps::create_indexes(sm, t.indexes);
                           });
}

Migration m20250321_000003_create_agent_table() {
    return table_migration("m20250321_000003_create_agent_table", agent_table,
                           [](SchemaManager& sm) { return steps::table_step(sm, agent_table()); });
}

Migration m20250422_000001_modify_agent_table() {
    return column_migration("m20250422_000001_modify_agent_table", {add_column("agent", col("avatar_id").text())});
}

Migration m20250902_000001_modify_agent_table() {
    return column_migration("m20250902_000001_modify_agent_table",
                            {add_column("agent", col("unique_name").text().not_null().default_text("")),
                             add_column("agent", col("can_be_sub_agent").boolean().not_null().default_false())});
}

Migration m20251109_000001_modify_agent_and_mcp_server_agent_relation_table() {
    struct Parts {
        std::vector<AlterTable> adds{
            add_column("agent", col("builtin_tool_list").text().not_null().default_text("")),
            add_column("mcp_server_agent_relation", col("type").text().not_null().default_text("whitelist"))};
        std::vector<CreateIndex> indexes{index("idx_agent_user_id", "agent", {"user_id"}),
                                         index("idx_agent_user_id_agent_id", "agent", {"user_id", "agent_id"}),
                                         index("idx_agent_user_id_unique_name", "agent", {"user_id", "unique_name"})};
    };
    Migration m;
    m.name = "m20251109_000001_modify_agent_and_mcp_server_agent_relation_table";
    m.up_statements = [] {
        Parts p;
        StatementList out(p.adds.begin(), p.adds.end());
        steps::append(out, p.indexes);
        return out;
    };
    m.down_statements = [] {
        Parts p;
        StatementList out;
        for (const auto& i : p.indexes) out.emplace_back(drop_index(i.name));
        for (const auto& a : p.adds) out.emplace_back(steps::undo(a));
        return out;
    };
    m.up = [](SchemaManager& sm) -> SqlResult<void> {
        Parts p;
        for (const auto& a : p.adds)
            if (auto r = steps::add_column_if_missing(sm, a); !r) return r;
        steps::create_indexes_logged(sm, p.indexes);
        return {};
    };
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        Parts p;
        for (const auto& i : p.indexes)
            if (auto r = sm.drop_index(drop_index(i.name)); !r)
                CORVO_LOG_WARN("{}{}", drop_index_warning, diagnostic(r.error()));
        if (auto r = steps::drop_column_if_present(sm, "agent", "builtin_tool_list"); !r) return r;
        return steps::drop_column_if_present(sm, "mcp_server_agent_relation", "type");
    };
    return m;
}

// Each column is added only when missing, so a table that already has some of them does not
// fail this migration on every start-up.
Migration m20260120_000001_modify_agent_table_enterprise() {
    return column_migration("m20260120_000001_modify_agent_table_enterprise",
                            {add_column("agent", col("enterprise_agent_id").text().null()),
                             add_column("agent", col("enterprise_tenant_id").text().null()),
                             add_column("agent", col("enterprise_user_id").text().null()),
                             add_column("agent", col("enterprise_version").integer().not_null().default_int(0))});
}

Migration m20260209_000001_update_agent_enterprise_index() {
    Migration m;
    m.name = "m20260209_000001_update_agent_enterprise_index";
    m.up_statements = [] { return StatementList{drop_index("uk_agent_enterprise_tenant_agent", true)}; };
    m.down_statements = [] { return StatementList{}; };
    m.up = [](SchemaManager& sm) { return sm.drop_index(drop_index("uk_agent_enterprise_tenant_agent", true)); };
    m.down = [](SchemaManager&) -> SqlResult<void> { return {}; };
    return m;
}

}  // namespace corvo::migration::versions
