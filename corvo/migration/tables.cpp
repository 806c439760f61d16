#include "migration/tables.hpp"

namespace corvo::migration {

namespace tables {

TableSchema project() {
    return {{"project",
             {id_column(), text_not_null("project_id"), col("source").text().not_null().default_text("native-ide"),
              text_not_null("user_id"), col("name").text().null(), col("description").text().null(),
              col("absolute_path").text().null(), text_not_null("biz_project_id"), time_now("created_at"),
              time_now("updated_at"), col("deleted_at").big_integer()}},
            {unique_index("idx_biz_project_id_user_id", "project", {"biz_project_id", "user_id"}),
             unique_index("idx_project_id_for_project", "project", {"project_id"})},
            drop_table("project")};
}

TableSchema chat_message() {
    return {{"chat_message",
             {id_column(), text_not_null("session_id"), text_not_null("message_id"), text_not_null("message_type"),
              text_not_null("message_role"), col("message_index").integer().not_null(),
              col("is_archived").integer().not_null().default_int(0), text_not_null("reply_to_message_id"),
              text_not_null("user_message_context"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero()}},
            {index("idx_chat_message_session_id", "chat_message", {"session_id"}),
             unique_index("uniq_chat_message_message_id", "chat_message", {"message_id"}),
             index("idx_chat_message_reply_to_message_id", "chat_message", {"reply_to_message_id"})},
            drop_table("chat_message")};
}

TableSchema chat_session() {
    return {{"chat_session",
             {id_column(), text_not_null("session_id"), text_not_null("project_id"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero(),
              col("session_type").text().not_null().default_text("side_chat"),
              col("agent_process_support").text().not_null().default_text("v2")}},
            {unique_index("uniq_chat_session_session_id", "chat_session", {"session_id"}),
             index("idx_chat_session_project_id", "chat_session", {"project_id"})},
            drop_table("chat_session")};
}

TableSchema chat_turn() {
    return {{"chat_turn",
             {id_column(), text_not_null("session_id"), text_not_null("turn_id"), text_not_null("reply_to_message_id"),
              text_not_null("response_message_id"), text_not_null("requirement_id"),
              text_not_null("rewritten_user_message"), text_not_null("turn_status"), text_not_null("error_message"),
              text_not_null("context"), time_not_null_now("created_at"), time_not_null_now("updated_at"),
              deleted_at_zero()}},
            {index("idx_chat_turn_session_id", "chat_turn", {"session_id"}),
             unique_index("uniq_chat_turn_turn_id", "chat_turn", {"turn_id"}),
             index("idx_chat_turn_reply_to_message_id", "chat_turn", {"reply_to_message_id"}),
             unique_index("uniq_chat_turn_response_message_id", "chat_turn", {"response_message_id"}),
             index("idx_chat_turn_requirement_id", "chat_turn", {"requirement_id"})},
            drop_table("chat_turn")};
}

TableSchema chat_requirement() {
    return {{"chat_requirement",
             {id_column(), text_not_null("requirement_id"), text_not_null("content"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero()}},
            {unique_index("uniq_chat_requirement_requirement_id", "chat_requirement", {"requirement_id"})},
            drop_table("chat_requirement")};
}

TableSchema chat_message_general() {
    return {{"chat_message_general",
             {id_column(), text_not_null("message_id"), text_not_null("content"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero()}},
            {unique_index("uniq_chat_message_general_message_id", "chat_message_general", {"message_id"})},
            drop_table("chat_message_general")};
}

TableSchema chat_message_task() {
    return {{"chat_message_task",
             {id_column(), text_not_null("message_id"), text_not_null("task_id"), text_not_null("content"),
              text_not_null("summary"), time_not_null_now("created_at"), time_not_null_now("updated_at"),
              deleted_at_zero()}},
            {unique_index("uniq_chat_message_task_message_id", "chat_message_task", {"message_id"}),
             index("idx_chat_message_task_task_id", "chat_message_task", {"task_id"})},
            drop_table("chat_message_task")};
}

TableSchema task() {
    return {{"task",
             {id_column(), text_not_null("task_id"), text_not_null("session_id"), text_not_null("message_id"),
              text_not_null("status"), text_not_null("summary"), time_now("created_at"), time_now("updated_at"),
              col("deleted").boolean().default_false(), col("messages").json().not_null().default_text("[]")}},
            {unique_index("idx_task_id", "task", {"task_id"}), index("idx_session_id", "task", {"session_id"})},
            drop_table("task")};
}

TableSchema proposal() {
    return {{"proposal",
             {id_column(), text_not_null("proposal_id"), text_not_null("task_id"), text_not_null("message_id"),
              text_not_null("session_id"), text_not_null("user_intent"), col("content").json().not_null(),
              text_not_null("thought"), time_now("created_at"), time_now("updated_at"),
              col("deleted").boolean().default_false()}},
            {unique_index("idx_proposal_id", "proposal", {"proposal_id"}),
             index("idx_proposal_task_id", "proposal", {"task_id"}),
             index("idx_proposal_session_id", "proposal", {"session_id"})},
            drop_table("proposal")};
}

TableSchema plan() {
    return {{"plan",
             {id_column(), text_not_null("plan_id"), text_not_null("task_id"), text_not_null("message_id"),
              text_not_null("session_id"), col("guidelines").json().not_null(), time_now("created_at"),
              time_now("updated_at"), col("deleted").boolean().default_false()}},
            {unique_index("idx_plan_id", "plan", {"plan_id"}), index("idx_plan_session_id", "plan", {"session_id"})},
            drop_table("plan")};
}

TableSchema plan_item() {
    return {{"plan_item",
             {id_column(), text_not_null("plan_item_id"), text_not_null("guideline_id"), text_not_null("task_id"),
              text_not_null("tool_id"), text_not_null("tool_name"), text_not_null("tool_params"),
              col("tool_result").text().null(), text_not_null("tool_status"), text_not_null("thought"),
              col("created_at").big_integer().null(), col("updated_at").big_integer().null(),
              col("deleted").boolean().default_false()}},
            {index("idx_plan_item_id", "plan_item", {"plan_item_id"}),
             index("idx_plan_item_tool_id", "plan_item", {"tool_id"})},
            drop_table("plan_item")};
}

TableSchema toolcall() {
    return {{"toolcall",
             {id_column(), text_not_null("toolcall_id"), text_not_null("name"), text_not_null("status"),
              text_not_null("params"), col("result").text(), text_not_null("created_by"), time_now("created_at"),
              time_now("updated_at")}},
            {unique_index("uniq_toolcall_id", "toolcall", {"toolcall_id"})},
            drop_table("toolcall")};
}

TableSchema fast_apply_record() {
    return {{"fast_apply_record",
             {id_column(), text_not_null("fast_apply_record_id"), text_not_null("source_id"),
              text_not_null("source_type"), text_not_null("code_before"), text_not_null("edit_plan"),
              text_not_null("edit_instruction"), text_not_null("edit_context"), text_not_null("full_prompt"),
              text_not_null("code_after"), time_now("created_at"), time_now("updated_at"), deleted_at_zero()}},
            {unique_index("idx_fast_apply_source_type_id", "fast_apply_record", {"source_type", "source_id"})},
            drop_table("fast_apply_record")};
}

}  // namespace tables

namespace snapshot {

TableSchema snapshot() {
    return {{"snapshot",
             {id_column(), text_not_null("snapshot_id"), col("version").integer().not_null().default_int(0),
              col("is_archived").integer().not_null().default_int(0), text_not_null("chat_session_id"),
              text_not_null("project_id"), col("chat_message_id").text().not_null().default_text(""),
              col("state").text().not_null().default_text("pending"),
              col("last_version").integer().not_null().default_int(-1), time_now("created_at"),
              time_now("updated_at"), deleted_at_zero()}},
            {unique_index("idx_snapshot_id", "snapshot", {"snapshot_id"}),
             index("idx_snapshot_session_version_archived_id", "snapshot", {"chat_session_id", "version", "is_archived"}),
             index("idx_snapshot_project_id", "snapshot", {"project_id"}),
             index("idx_snapshot_message_id", "snapshot", {"chat_message_id"})},
            drop_table("snapshot")};
}

TableSchema snapshot_file() {
    return {{"snapshot_file",
             {id_column(), text_not_null("snapshot_id"), text_not_null("file_path"), text_not_null("change_type"),
              col("pre_content_path").text().not_null().default_text(""),
              col("current_content_path").text().not_null().default_text(""),
              col("new_content_path").text().not_null().default_text(""),
              col("file_action").text().not_null().default_text(""), text_not_null("created_by"),
              time_now("created_at"), time_now("updated_at"), deleted_at_zero()}},
            {unique_index("idx_snapshot_id_file_path", "snapshot_file", {"snapshot_id", "file_path"}),
             index("idx_snapshot_file_path", "snapshot_file", {"file_path"})},
            drop_table("snapshot_file")};
}

TableSchema staging() {
    return {{"staging",
             {id_column(), text_not_null("staging_id"), text_not_null("chat_session_id"), text_not_null("project_id"),
              col("state").text().not_null().default_text("pending"), text_not_null("file_path"),
              col("file_action").text().not_null().default_text(""),
              col("current_content_path").text().not_null().default_text(""),
              col("new_content_path").text().not_null().default_text(""),
              col("created_by").text().not_null().default_text("ai"), time_now("created_at"), time_now("updated_at"),
              deleted_at_zero()}},
            {index("idx_staging_id", "staging", {"staging_id"}),
             index("idx_staging_chat_session_project", "staging", {"chat_session_id", "project_id"}),
             unique_index("idx_staging_unique", "staging", {"chat_session_id", "file_path", "project_id"})},
            drop_table("staging")};
}

std::vector<std::string> snapshot_create_texts() {
    std::vector<std::string> out;
    for (const auto& t : {snapshot(), snapshot_file(), staging()})
        for (auto& text : render_all(steps::statements(t))) out.push_back(std::move(text));
    return out;
}

std::vector<std::string> snapshot_drop_texts() {
    return {render(staging().drop), render(snapshot_file().drop), render(snapshot().drop)};
}

Migration create_table() {
    Migration m;
    m.name = "create_table";
    m.up_statements = [] {
        StatementList out;
        for (auto& text : snapshot_create_texts()) out.emplace_back(RawSql{std::move(text)});
        return out;
    };
    m.down_statements = [] {
        StatementList out;
        for (auto& text : snapshot_drop_texts()) out.emplace_back(RawSql{std::move(text)});
        return out;
    };
    m.up = [](SchemaManager& sm) -> SqlResult<void> {
        for (const auto& t : {snapshot(), snapshot_file(), staging()})
            if (auto r = steps::table_step(sm, t); !r) return r;
        return {};
    };
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        for (const auto& t : {staging(), snapshot_file(), snapshot()})
            if (auto r = sm.drop_table(t.drop); !r) return r;
        return {};
    };
    return m;
}

Migration m20250103_000001_modify_snapshot_file_table() {
    return column_migration("m20250103_000001_modify_snapshot_file_table",
                            {add_column("snapshot_file", col("applied").integer().default_int(0))});
}

Migration m20250314_000001_add_mode_to_snapshot_file_table() {
    return column_migration("m20250314_000001_add_mode_to_snapshot_file_table",
                            {add_column("snapshot_file", col("mode").string().default_text("builder"))});
}

Migration m20250314_000002_add_mode_to_snapshot_table() {
    return column_migration("m20250314_000002_add_mode_to_snapshot_table",
                            {add_column("snapshot", col("mode").string().default_text("builder"))});
}

Migration m20250316_000001_add_migrated_to_snapshot_table() {
    return column_migration("m20250316_000001_add_migrated_to_snapshot_table",
                            {add_column("snapshot", col("migrated").boolean().default_false())});
}

Migration m20250316_000002_add_migrated_to_snapshot_file_table() {
    return column_migration("m20250316_000002_add_migrated_to_snapshot_file_table",
                            {add_column("snapshot_file", col("migrated").boolean().default_false())});
}

MigrationList migration_list() {
    return {create_table(),
            m20250103_000001_modify_snapshot_file_table(),
            m20250314_000001_add_mode_to_snapshot_file_table(),
            m20250314_000002_add_mode_to_snapshot_table(),
            m20250316_000001_add_migrated_to_snapshot_table(),
            m20250316_000002_add_migrated_to_snapshot_file_table()};
}

}  // namespace snapshot

}  // namespace corvo::migration
