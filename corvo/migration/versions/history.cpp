#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

#include "corvo/base/log.hpp"

namespace corvo::migration::versions {

namespace {

TableSchema history_v2_table() {
    return {{"history_v2",
             {id_column(), text_not_null("history_v2_id"), text_not_null("session_id"), text_not_null("message_id"),
              text_not_null("messages"), col("token_usage").integer().not_null(), col("summary").text(),
              col("summarized_above").boolean().not_null().default_false(), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero()}},
            {unique_index("idx_history_v2_history_v2_id", "history_v2", {"history_v2_id"}),
             index("idx_history_v2_session_id", "history_v2", {"session_id"}),
             index("uniq_history_v2_message_id", "history_v2", {"message_id"})},
            drop_table("history_v2")};
}

TableSchema server_history_info_table() {
    return {{"server_history_info",
             {col("history_id").text().not_null().primary_key(), text_not_null("client_history_id"),
              col("conversation_id").text().null(), col("session_id").text().null(), text_not_null("task_id"),
              col("agent_run_id").text().null(), col("is_deleted").boolean().null().default_false(),
              text_not_null("messages"), col("token_usage").big_integer().null().default_int(0),
              col("summary").text().null(), col("created_at").big_integer().not_null(),
              col("updated_at").big_integer().not_null(), text_not_null("source"), col("user_id").text().null(),
              text_not_null("agent_type"), col("item_summary").text().null(),
              col("item_token_usage").big_integer().null(), col("expired_at").big_integer().null(),
              text_not_null("history_source"), col("summarized_above").boolean().not_null().default_false()}},
            {index("idx_server_history_info_history_id", "server_history_info", {"history_id"}),
             index("idx_server_history_info_client_history_id", "server_history_info", {"client_history_id"})},
            drop_table("server_history_info")};
}

StatementList todo_list_up() {
    CreateTable todo_list{"todo_list",
                          {id_column(), text_not_null("merged_todo_list"), text_not_null("hash"),
                           time_not_null_now("created_at"), time_not_null_now("updated_at"), deleted_at_zero()}};
    CreateTable history_todo_list{
        "history_todo_list",
        {id_column(), text_not_null("session_id"), text_not_null("message_id"), text_not_null("history_v2_id"),
         col("todo_list_id").integer().not_null(), time_not_null_now("created_at"), time_not_null_now("updated_at"),
         deleted_at_zero()}};
    auto if_not_exists = [](CreateIndex i) {
        i.if_not_exists = true;
        return i;
    };
    return {todo_list, history_todo_list, if_not_exists(index("idx_todo_list_hash", "todo_list", {"hash"})),
            if_not_exists(index("idx_todo_list_id", "history_todo_list", {"todo_list_id"})),
            if_not_exists(index("idx_history_v2_id", "history_todo_list", {"history_v2_id"}))};
}

StatementList todo_list_down() { return {drop_table("todo_list"), drop_table("history_todo_list")}; }

}  // namespace

// Indexes that exist already are left alone, so a database holding the table and its indexes
// without the version row does not fail this migration on every start-up.
Migration m20250409_104514_create_history_v2_table() {
    return table_migration("m20250409_104514_create_history_v2_table", history_v2_table,
                           [](SchemaManager& sm) -> SqlResult<void> {
                               auto t = history_v2_table();
                               if (auto r = sm.create_table(t.create); !r) return r;
                               return steps::create_missing_indexes(sm, t.indexes);
                           });
}

Migration m20250520_000001_modify_history_v2_table() {
    return column_migration("m20250520_000001_modify_history_v2_table",
                            {add_column("history_v2", col("agent_type").text().not_null().default_text(""))});
}

Migration m20250521_000001_modify_history_v2_table() {
    return column_migration("m20250521_000001_modify_history_v2_table",
                            {add_column("history_v2", col("content_source").text().not_null().default_text(""))});
}

Migration m20250723_000001_modify_history_v2_table() {
    return column_migration("m20250723_000001_modify_history_v2_table",
                            {add_column("history_v2", col("accumulated_summary").text())});
}

Migration m20250730_000001_modify_history_v2_table() {
    return column_with_index_migration("m20250730_000001_modify_history_v2_table",
                                       add_column("history_v2", col("agent_run_id").text().not_null().default_text("")),
                                       index("idx_history_v2_agent_run_id", "history_v2", {"agent_run_id"}));
}

Migration m20250813_000001_modify_history_v2_table() {
    return column_migration("m20250813_000001_modify_history_v2_table",
                            {add_column("history_v2", col("compress_token_usage").integer())});
}

Migration m20250814_000001_modify_history_v2_table() {
    return column_migration("m20250814_000001_modify_history_v2_table",
                            {add_column("history_v2", col("micro_compacted").boolean().null())});
}

// Indexes that exist already are left alone (see m20250409_104514_create_history_v2_table).
Migration m20250923_000001_create_server_history_info_table() {
    return table_migration("m20250923_000001_create_server_history_info_table", server_history_info_table,
                           [](SchemaManager& sm) -> SqlResult<void> {
                               auto t = server_history_info_table();
                               if (auto r = sm.create_table(t.create); !r) return r;
                               for (const auto& i : t.indexes) {
                                   auto has = sm.has_index(i.name);
                                   if (!has) return std::unexpected(std::move(has.error()));
                                   if (*has) continue;
                                   if (auto r = sm.create_index(i); !r) {
                                       CORVO_LOG_ERROR("Failed to create index: {}", readable(r.error()));
                                       return r;
                                   }
                               }
                               return {};
                           });
}

Migration m20251030_000001_add_micro_compacted_to_server_history_info() {
    return column_migration("m20251030_000001_add_micro_compacted_to_server_history_info",
                            {add_column("server_history_info", col("micro_compacted").boolean().null())});
}

Migration m20260114_000001_add_extra_info_to_server_history_info() {
    return column_migration("m20260114_000001_add_extra_info_to_server_history_info",
                            {add_column("server_history_info", col("extra_info").text().null())});
}

Migration m20260330_000001_add_micro_compact_strategy() {
    return column_migration("m20260330_000001_add_micro_compact_strategy",
                            {add_column("server_history_info", col("micro_compact_strategy").text().null()),
                             add_column("history_v2", col("micro_compact_strategy").text().null())},
                            ColumnDown::none);
}

Migration m20250709_034130_create_todo_list() {
    Migration m;
    m.name = "m20250709_034130_create_todo_list";
    m.up_statements = todo_list_up;
    m.down_statements = todo_list_down;
    m.up = [](SchemaManager& sm) { return steps::run_all(sm, todo_list_up()); };
    m.down = [](SchemaManager& sm) { return steps::run_all(sm, todo_list_down()); };
    return m;
}

Migration m20250801_000001_modify_todo_list_table() {
    return column_migration("m20250801_000001_modify_todo_list_table",
                            {add_column("history_todo_list", col("agent_type").text().not_null().default_text(""))});
}

Migration m20250826_000001_todo_list_clear() {
    return column_migration("m20250826_000001_todo_list_clear",
                            {add_column("history_todo_list", col("is_clear").boolean().not_null().default_false())});
}

Migration m20260107_000001_add_agent_run_id_to_history_todo_list() {
    return column_migration("m20260107_000001_add_agent_run_id_to_history_todo_list",
                            {add_column("history_todo_list", col("agent_run_id").text().not_null().default_text(""))});
}

}  // namespace corvo::migration::versions
