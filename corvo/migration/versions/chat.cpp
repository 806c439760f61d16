#include "migration/steps.hpp"
#include "migration/versions/versions.hpp"

#include "corvo/base/log.hpp"

namespace corvo::migration::versions {

namespace {

TableSchema chat_message_chat_table() {
    return {{"chat_message_chat",
             {id_column(), text_not_null("message_id"), text_not_null("content"), time_not_null_now("created_at"),
              time_not_null_now("updated_at"), deleted_at_zero()}},
            {unique_index("uniq_chat_message_chat_message_id", "chat_message_chat", {"message_id"})},
            drop_table("chat_message_chat")};
}

std::vector<std::string> chat_data_cleanup() {
    return {
        "DELETE FROM chat_message_general\n"
        "            WHERE message_id IN (\n"
        "                SELECT reply_to_message_id FROM chat_message WHERE message_type = 'chat'\n"
        "            )",
        "DELETE FROM chat_session\n"
        "            WHERE session_id IN (\n"
        "                SELECT session_id  FROM chat_message WHERE message_type = 'chat'\n"
        "            )",
        "DELETE FROM chat_message\n"
        "            WHERE message_type = 'chat'\n"
        "            OR message_id IN (\n"
        "                SELECT reply_to_message_id FROM chat_message WHERE message_type = 'chat'\n"
        "            )",
    };
}

}  // namespace

Migration m20250104_000001_modify_chat_message_table() {
    return column_migration("m20250104_000001_modify_chat_message_table",
                            {add_column("chat_message", col("revertible").integer().not_null().default_int(0))});
}

Migration m20250311_000001_create_chat_message_chat_table() {
    Migration m;
    m.name = "m20250311_000001_create_chat_message_chat_table";
    m.up_statements = [] { return steps::statements(chat_message_chat_table()); };
    m.down_statements = [] {
        StatementList out{chat_message_chat_table().drop};
        for (auto& text : chat_data_cleanup()) out.emplace_back(RawSql{std::move(text)});
        return out;
    };
    m.up = [](SchemaManager& sm) { return steps::table_step(sm, chat_message_chat_table()); };
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        if (auto r = sm.drop_table(chat_message_chat_table().drop); !r) return r;
        for (const auto& text : chat_data_cleanup())
            if (auto r = sm.execute_sql(text); !r)
                CORVO_LOG_WARN("DOWN m20250311_000001_create_chat_message_chat_table error: {}", readable(r.error()));
        return {};
    };
    return m;
}

Migration m20250317_000001_modify_chat_session_table() {
    return column_migration("m20250317_000001_modify_chat_session_table",
                            {add_column("chat_session", col("session_type").text().not_null().default_text("side_chat"))});
}

Migration m20250318_000001_modify_chat_turn_table() {
    return column_migration("m20250318_000001_modify_chat_turn_table",
                            {add_column("chat_turn", col("agent_type").text().not_null().default_text("builder"))});
}

// Each of the three columns is added when missing, so a table that holds only some of them
// gets the rest instead of failing on a duplicate column.
Migration m20250321_000001_modify_chat_turn_table() {
    return column_migration("m20250321_000001_modify_chat_turn_table",
                            {add_column("chat_turn", col("agent_id").text().not_null().default_text("")),
                             add_column("chat_turn", col("agent_name").text().not_null().default_text("")),
                             add_column("chat_turn", col("additional_context").text().not_null().default_text("{}"))});
}

Migration m20250423_000001_modify_chat_turn_table() {
    return column_migration("m20250423_000001_modify_chat_turn_table",
                            {add_column("chat_turn", col("agent_avatar_id").text())});
}

Migration m20250912_000001_modify_chat_session_table() {
    return column_migration(
        "m20250912_000001_modify_chat_session_table",
        {add_column("chat_session", col("agent_process_support").text().not_null().default_text("v2"))});
}

Migration m20251020_000001_modify_chat_session_table() {
    return column_migration("m20251020_000001_modify_chat_session_table",
                            {add_column("chat_session", col("session_title").text().not_null().default_text(""))});
}

Migration m20251202_000002_modify_chat_session_add_worktree_id() {
    return column_migration("m20251202_000002_modify_chat_session_add_worktree_id",
                            {add_column("chat_session", col("worktree_id").text().not_null().default_text("")),
                             add_column("chat_turn", col("is_worktree").boolean().not_null().default_false())});
}

Migration m20260309_000001_add_context_to_chat_session() {
    return column_migration("m20260309_000001_add_context_to_chat_session",
                            {add_column("chat_session", col("context").text().not_null().default_text("{}"))},
                            ColumnDown::texts_only);
}

}  // namespace corvo::migration::versions
