#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

namespace corvo::migration::versions {

namespace {

TableSchema user_configuration_table() {
    return {{"user_configuration",
             {id_column(), col("uc_id").text().not_null().unique_key(), col("user_id").text().not_null().unique_key(),
              text_not_null("configuration"), time_not_null_now("created_at"), time_not_null_now("updated_at")}},
            {unique_index("idx_unique_user_id", "user_configuration", {"user_id"}),
             unique_index("idx_unique_uc_id", "user_configuration", {"uc_id"})},
            drop_table("user_configuration")};
}

TableSchema model_config_cache_table() {
    return {{"model_config_cache",
             {id_column(), text_not_null("user_id"), text_not_null("env"), text_not_null("function"),
              text_not_null("config_data"), time_not_null_now("created_at"), time_not_null_now("updated_at")}},
            {unique_index("idx_model_config_cache_user_env_function", "model_config_cache", {"user_id", "env", "function"})},
            drop_table("model_config_cache")};
}

TableSchema checkpoint_table() {
    return {{"checkpoint",
             {id_column(), text_not_null("checkpoint_id"), text_not_null("content"), text_not_null("chat_session_id"),
              text_not_null("task_id"), text_not_null("version"), time_not_null_now("created_at"),
              time_not_null_now("updated_at")}},
            {unique_index("uniq_checkpoint_checkpoint_id", "checkpoint", {"checkpoint_id"}),
             index("idx_checkpoint_chat_session_id", "checkpoint", {"chat_session_id"}),
             unique_index("uniq_checkpoint_task_id", "checkpoint", {"task_id"})},
            drop_table("checkpoint")};
}

StatementList core_memory_tables() {
    CreateTable core_memory{
        "core_memory",
        {id_column(), text_not_null("memento_id"), text_not_null("content"), col("user_id").text(),
         col("project_id").text(), text_not_null("scope"), col("hit_count").integer().not_null().default_int(0),
         col("last_used_at").big_integer(), time_not_null_now("created_at"), time_not_null_now("updated_at"),
         col("category").text().not_null().default_text(""), col("keywords").text().not_null().default_text(""),
         col("via").text().not_null().default_text(""), text_not_null("title"), text_not_null("version")}};
    CreateTable snapshot{
        "plan_item_core_memory_snapshot",
        {col("picms_id").text().primary_key().not_null(), col("plan_item_id").text(), col("toolcall_id").text(),
         text_not_null("memento_id"), text_not_null("snapshot_type"), col("category").text(), col("keywords").text(),
         col("via").text(), text_not_null("scope"), col("hit_count").integer().default_int(0),
         col("last_used_at").big_integer(), time_not_null_now("created_at"), time_not_null_now("updated_at"),
         col("version").text().not_null().default_text(""), col("title").text().not_null().default_text(""),
         text_not_null("content")}};
    return {core_memory, snapshot};
}

std::vector<CreateIndex> core_memory_indexes() {
    const std::string cm = "core_memory";
    const std::string picms = "plan_item_core_memory_snapshot";
    return {unique_index("idx_core_memory_memento_id", cm, {"memento_id"}),
            index("idx_core_memory_user_id", cm, {"user_id"}),
            index("idx_core_memory_project_id", cm, {"project_id"}),
            index("idx_core_memory_scope", cm, {"scope"}),
            index("idx_core_memory_last_used_at", cm, {"last_used_at"}),
            index("idx_core_memory_hit_count", cm, {"hit_count"}),
            index("idx_core_memory_user_scope", cm, {"user_id", "scope"}),
            index("idx_core_memory_project_scope", cm, {"project_id", "scope"}),
            index("idx_core_memory_category", cm, {"category"}),
            unique_index("idx_picms_id", picms, {"picms_id"}),
            unique_index("idx_picms_composite_unique", picms, {"plan_item_id", "toolcall_id", "memento_id", "snapshot_type"})};
}

StatementList core_memory_drops() {
    return {drop_table("plan_item_core_memory_snapshot"), drop_table("core_memory")};
}

TableSchema rules_attachment_table() {
    const std::string t = "rules_attachment";
    return {{t,
             {id_column(), text_not_null("message_id"), text_not_null("chat_session_id"), text_not_null("agent_run_id"),
              col("is_sub_agent_run").boolean().not_null().default_false(),
              col("attached_rules").text().not_null().default_text("[]"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), col("deleted_at").big_integer()}},
            {index("idx_rules_attachment_session_latest", t,
                   {"chat_session_id", "is_sub_agent_run", "deleted_at", "updated_at"}),
             index("idx_rules_attachment_agent_run_latest", t,
                   {"agent_run_id", "is_sub_agent_run", "deleted_at", "updated_at"})},
            drop_table(t)};
}

constexpr std::string_view rules_attachment_active_message_index =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_rules_attachment_message_id_active ON rules_attachment(message_id) "
    "WHERE deleted_at IS NULL";

TableSchema worktree_table() {
    const std::string t = "worktree";
    return {{t,
             {id_column(), text_not_null("worktree_id"), text_not_null("session_id"), text_not_null("worktree_path"),
              col("worktree_branch").text().not_null().default_text(""),
              col("worktree_status").text().not_null().default_text("active"),
              col("merged_source_branch").text().not_null().default_text(""),
              col("merged_target_branch").text().not_null().default_text(""),
              col("merged_source_hash").text().not_null().default_text(""),
              col("merged_target_hash").text().not_null().default_text(""),
              col("created_at").big_integer().not_null(), col("updated_at").big_integer().not_null()}},
            {unique_index("idx_worktree_worktree_id", t, {"worktree_id"}),
             index("idx_worktree_session_id", t, {"session_id", "created_at"})},
            drop_table(t)};
}

StatementList worktree_down() {
    return {drop_index("idx_worktree_session_id"), drop_index("idx_worktree_worktree_id"), drop_table("worktree")};
}

}  // namespace

Migration m20250624_000001_create_configuration_table() {
    return table_migration("m20250624_000001_create_configuration_table", user_configuration_table,
                           [](SchemaManager& sm) { return steps::table_step(sm, user_configuration_table()); });
}

Migration m20251217_000001_create_model_config_cache_table() {
    auto m = table_migration("m20251217_000001_create_model_config_cache_table", model_config_cache_table,
                             [](SchemaManager& sm) { return steps::table_step(sm, model_config_cache_table()); });
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_table("model_config_cache");
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        return sm.drop_table(model_config_cache_table().drop);
    };
    return m;
}

Migration m20250915_000001_create_checkpoint_table() {
    return table_migration("m20250915_000001_create_checkpoint_table", checkpoint_table,
                           [](SchemaManager& sm) { return steps::table_step(sm, checkpoint_table()); });
}

Migration m20250919_000001_modify_checkpoint_table() {
    Migration m;
    m.name = "m20250919_000001_modify_checkpoint_table";
    m.up_statements = [] { return StatementList{drop_column("checkpoint", "agent_id")}; };
    m.down_statements = [] { return StatementList{}; };
    m.up = [](SchemaManager& sm) { return steps::drop_column_if_present(sm, "checkpoint", "agent_id"); };
    m.down = [](SchemaManager&) -> SqlResult<void> { return {}; };
    return m;
}

Migration m20251023_000001_create_core_memory_table() {
    Migration m;
    m.name = "m20251023_000001_create_core_memory_table";
    m.up_statements = [] {
        auto out = core_memory_tables();
        steps::append(out, core_memory_indexes());
        return out;
    };
    m.down_statements = core_memory_drops;
    m.up = [](SchemaManager& sm) -> SqlResult<void> {
        if (auto r = steps::run_all(sm, core_memory_tables()); !r) return r;
        steps::create_indexes_logged(sm, core_memory_indexes());
        return {};
    };
    m.down = [](SchemaManager& sm) { return steps::run_all(sm, core_memory_drops()); };
    return m;
}

// The two composite indexes are created only when missing, so a database holding them without
// the version row does not fail this migration on every start-up.
Migration m20251124_000001_create_rules_attachment_table() {
    Migration m = table_migration("m20251124_000001_create_rules_attachment_table", rules_attachment_table,
                                  [](SchemaManager& sm) -> SqlResult<void> {
                                      auto t = rules_attachment_table();
                                      if (auto r = sm.create_table(t.create); !r) return r;
                                      if (auto r = steps::create_missing_indexes(sm, t.indexes); !r) return r;
                                      auto r = sm.execute_sql(rules_attachment_active_message_index);
                                      if (!r) return std::unexpected(std::move(r.error()));
                                      return {};
                                  });
    m.up_statements = [] {
        auto out = steps::statements(rules_attachment_table());
        out.emplace_back(RawSql{std::string(rules_attachment_active_message_index)});
        return out;
    };
    return m;
}

Migration m20251202_000001_create_worktree_table() {
    Migration m;
    m.name = "m20251202_000001_create_worktree_table";
    m.up_statements = [] { return steps::statements(worktree_table()); };
    m.down_statements = worktree_down;
    m.up = [](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_table("worktree");
        if (!has) return std::unexpected(std::move(has.error()));
        if (*has) return {};
        return steps::run_all(sm, steps::statements(worktree_table()));
    };
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        auto has = sm.has_table("worktree");
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        return steps::run_all(sm, worktree_down());
    };
    return m;
}

Migration m20251202_000003_modify_worktree_table() {
    return column_migration("m20251202_000003_modify_worktree_table",
                            {add_column("worktree", col("merged_at").big_integer().not_null().default_int(0))});
}

}  // namespace corvo::migration::versions
