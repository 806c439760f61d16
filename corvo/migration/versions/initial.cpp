#include "migration/tables.hpp"
#include "migration/versions/versions.hpp"

namespace corvo::migration::versions {

namespace {

std::vector<TableSchema> base_tables() {
    using namespace tables;
    return {project(),           chat_message(),      chat_session(), chat_turn(),  chat_requirement(),
            chat_message_general(), chat_message_task(), task(),       proposal(),   plan(),
            plan_item(),         toolcall(),          fast_apply_record()};
}

std::vector<TableSchema> snapshot_tables() {
    return {snapshot::snapshot(), snapshot::snapshot_file(), snapshot::staging()};
}

}  // namespace

Migration create_table() {
    Migration m;
    m.name = "create_table";
    m.up_statements = [] {
        StatementList out;
        for (const auto& t : base_tables())
            for (auto& s : steps::statements(t)) out.push_back(std::move(s));
        for (auto& text : snapshot::snapshot_create_texts()) out.emplace_back(RawSql{std::move(text)});
        return out;
    };
    m.down_statements = [] {
        StatementList out;
        for (const char* t : {"toolcall", "plan_item", "plan", "proposal", "task", "chat_turn", "chat_message_task",
                              "chat_message_general", "chat_requirement", "chat_session", "chat_message", "project",
                              "fast_apply_record"})
            out.emplace_back(drop_table(t));
        for (auto& text : snapshot::snapshot_drop_texts()) out.emplace_back(RawSql{std::move(text)});
        return out;
    };
    m.up = [](SchemaManager& sm) -> SqlResult<void> {
        for (const auto& group : {base_tables(), snapshot_tables()})
            for (const auto& t : group)
                if (auto r = steps::table_step(sm, t); !r) return r;
        return {};
    };
    m.down = [](SchemaManager& sm) -> SqlResult<void> {
        for (const char* t : {"toolcall", "plan_item", "plan", "proposal", "task", "chat_turn", "chat_session",
                              "chat_message", "chat_message_general", "chat_message_task", "chat_requirement",
                              "project", "fast_apply_record", "staging", "snapshot_file", "snapshot"})
            if (auto r = sm.drop_table(drop_table(t)); !r) return r;
        return {};
    };
    return m;
}

}  // namespace corvo::migration::versions
