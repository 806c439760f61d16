#include "helpers.hpp"

#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include "migration/run.hpp"

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace corvo::dal::model;
using namespace dal_test;

namespace {

// A migrated database on a plain connection of its own.
struct Migrated {
    TempDir dir;
    Connection conn;
    Migrated() {
        auto c = open_keyed(dir.file("database.db"), derive_db_key("model-test"), true);
        EXPECT_TRUE(c);
        conn = std::move(*c);
        auto migrated = corvo::migration::run_agent_migrations(conn);
        EXPECT_TRUE(migrated) << migrated.error().display();
    }
};

template <class T>
void expect_columns_exist(Connection& conn) {
    auto rows = conn.query({"SELECT name FROM pragma_table_info(?)", {std::string(T::table)}});
    ASSERT_TRUE(rows);
    std::set<std::string> have;
    for (auto& r : *rows) have.insert(*r.get_text("name"));
    ASSERT_FALSE(have.empty()) << T::table;
    for (auto c : columns<T>()) EXPECT_TRUE(have.contains(std::string(c))) << T::table << "." << c;
}

}  // namespace

TEST(Entities, EveryEntityMatchesItsMigratedTable) {
    Migrated db;
    expect_columns_exist<Agent>(db.conn);
    expect_columns_exist<AgentMemberRelation>(db.conn);
    expect_columns_exist<AgentRun>(db.conn);
    expect_columns_exist<ChatMessage>(db.conn);
    expect_columns_exist<ChatMessageChat>(db.conn);
    expect_columns_exist<ChatMessageGeneral>(db.conn);
    expect_columns_exist<ChatMessageTask>(db.conn);
    expect_columns_exist<ChatSession>(db.conn);
    expect_columns_exist<ChatTurn>(db.conn);
    expect_columns_exist<Checkpoint>(db.conn);
    expect_columns_exist<CoreMemory>(db.conn);
    expect_columns_exist<FastApplyRecord>(db.conn);
    expect_columns_exist<HistoryTodoList>(db.conn);
    expect_columns_exist<HistoryV2>(db.conn);
    expect_columns_exist<McpServerAgentRelation>(db.conn);
    expect_columns_exist<MultiRootPath>(db.conn);
    expect_columns_exist<PlanItemCoreMemorySnapshot>(db.conn);
    expect_columns_exist<Project>(db.conn);
    expect_columns_exist<RulesAttachment>(db.conn);
    expect_columns_exist<ServerHistory>(db.conn);
    expect_columns_exist<SessionProject>(db.conn);
    expect_columns_exist<Task>(db.conn);
    expect_columns_exist<TodoList>(db.conn);
    expect_columns_exist<UserConfiguration>(db.conn);
    expect_columns_exist<Worktree>(db.conn);
}

TEST(Entities, ServerHistoryLivesInServerHistoryInfo) {
    Migrated db;
    EXPECT_EQ(ServerHistory::table, "server_history_info");
    Changes<ServerHistory> h;
    h.set(&ServerHistory::history_id, std::string("h1"))
        .set(&ServerHistory::client_history_id, std::string("c1"))
        .set(&ServerHistory::conversation_id, std::string("conv"))
        .set(&ServerHistory::task_id, std::string("t1"))
        .set(&ServerHistory::messages, std::string("[]"))
        .set(&ServerHistory::token_usage, std::int64_t{5000000000})
        .set(&ServerHistory::created_at, std::int64_t{1})
        .set(&ServerHistory::updated_at, std::int64_t{2})
        .set(&ServerHistory::source, std::string("s"))
        .set(&ServerHistory::agent_type, std::string("a"))
        .set(&ServerHistory::history_source, std::string("hs"))
        .set(&ServerHistory::summarized_above, true);
    auto insert = insert_statement(h);
    EXPECT_NE(insert.sql.find("\"server_history_info\""), std::string::npos);
    ASSERT_TRUE(db.conn.execute(insert)) << insert.sql;
    auto row = db.conn.query_first(select_by_key_statement<ServerHistory>({std::string("h1")}));
    ASSERT_TRUE(row && *row);
    auto rec = from_row<ServerHistory>(**row);
    ASSERT_TRUE(rec) << rec.error().display();
    EXPECT_EQ(rec->token_usage, 5000000000);
    EXPECT_TRUE(rec->summarized_above);
    EXPECT_FALSE(rec->session_id);

    Changes<ServerHistory> upd;
    upd.set(&ServerHistory::history_id, std::string("h1")).set(&ServerHistory::summary, std::string("short"));
    auto update = update_statement(upd);
    ASSERT_TRUE(update) << update.error().display();
    EXPECT_EQ(update->sql, "UPDATE \"server_history_info\" SET \"summary\" = ? WHERE \"history_id\" = ?");
    ASSERT_TRUE(db.conn.execute(*update));

    // The same update by another column: its value is bound last, a key column set is not written.
    Changes<ServerHistory> by_client;
    by_client.set(&ServerHistory::history_id, std::string("other")).set(&ServerHistory::summary, std::string("by client"));
    auto where = update_where_statement(by_client, "client_history_id", SqlValue(std::string("c1")));
    ASSERT_TRUE(where) << where.error().display();
    EXPECT_EQ(where->sql, "UPDATE \"server_history_info\" SET \"summary\" = ? WHERE \"client_history_id\" = ?");
    auto updated = db.conn.execute(*where);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->rows_affected, 1u);
    auto summary = db.conn.query_first({"SELECT summary FROM server_history_info WHERE history_id = 'h1'", {}});
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->get_text("summary"), "by client");
    auto none = update_where_statement(by_client, "client_history_id", SqlValue(std::string("no-such")));
    ASSERT_TRUE(none);
    EXPECT_EQ(db.conn.execute(*none)->rows_affected, 0u);

    // Only the key set: nothing to update, and no statement is built.
    Changes<ServerHistory> key_only;
    key_only.set(&ServerHistory::history_id, std::string("h1"));
    auto refused = update_statement(key_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Custom Error: nothing to update in server_history_info: only key columns are set");
    EXPECT_FALSE(update_where_statement(key_only, "client_history_id", SqlValue(std::string("c1"))));
    auto deleted = db.conn.execute(delete_by_key_statement<ServerHistory>({std::string("h1")}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->rows_affected, 1u);
}

TEST(Entities, TypedReadsOfNullsJsonAndRanges) {
    Migrated db;
    auto read_row = [&](std::string sql) { return db.conn.query_first({std::move(sql), {}}); };

    // json: parsed on read.
    Changes<Task> t;
    t.set(&Task::task_id, std::string("t")).set(&Task::session_id, std::string("s")).set(&Task::message_id, std::string("m"))
        .set(&Task::status, std::string("running")).set(&Task::summary, std::string(""))
        .set(&Task::messages, std::optional<Json>(boost::json::parse(R"([{"role":"user"}])")));
    auto ins = db.conn.execute(insert_statement(t));
    ASSERT_TRUE(ins) << ins.error().display();
    auto task = from_row<Task>(**read_row("SELECT * FROM task"));
    ASSERT_TRUE(task) << task.error().display();
    EXPECT_EQ(task->id, ins->last_insert_id);
    ASSERT_TRUE(task->messages);
    EXPECT_EQ(task->messages->at(0).at("role"), "user");
    Changes<Task> none;
    none.set(&Task::task_id, std::string("t2")).set(&Task::session_id, std::string("s2")).set(&Task::message_id, std::string("m2"))
        .set(&Task::status, std::string("x")).set(&Task::summary, std::string(""));
    auto inserted = db.conn.execute(insert_statement(none));
    ASSERT_TRUE(inserted) << inserted.error().display();
    // Left out of the change set, the column keeps its table default.
    auto unset = from_row<Task>(**read_row("SELECT * FROM task WHERE task_id = 't2'"));
    ASSERT_TRUE(unset) << unset.error().display();
    EXPECT_EQ(unset->messages, std::optional<Json>(boost::json::array()));
    std::optional<Json> absent = Json(1);
    EXPECT_FALSE(from_sql(SqlValue{}, "messages", absent));
    EXPECT_FALSE(absent);

    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::optional<std::uint32_t> opt_u32;
    std::string text;
    bool flag = false;
    EXPECT_FALSE(from_sql(SqlValue{std::int64_t{7}}, "c", i32));
    EXPECT_TRUE(from_sql(SqlValue{std::int64_t{1} << 40}, "c", i32));
    EXPECT_TRUE(from_sql(SqlValue{std::int64_t{-1}}, "c", u32));
    EXPECT_FALSE(from_sql(SqlValue{}, "c", opt_u32));
    EXPECT_FALSE(opt_u32);
    EXPECT_TRUE(from_sql(SqlValue{std::int64_t{-3}}, "c", opt_u32));
    EXPECT_TRUE(from_sql(SqlValue{}, "c", text));
    EXPECT_TRUE(from_sql(SqlValue{std::int64_t{1}}, "c", text));
    EXPECT_FALSE(from_sql(SqlValue{std::int64_t{2}}, "c", flag));
    EXPECT_TRUE(flag);
    Json doc;
    EXPECT_TRUE(from_sql(SqlValue{std::string("{broken")}, "c", doc));

    // chat_turn: NULL agent_avatar_id is absent, NULL agent_name cannot be read.
    ASSERT_TRUE(db.conn.exec("INSERT INTO chat_turn(session_id, turn_id, agent_type, reply_to_message_id, "
                             "response_message_id, requirement_id, rewritten_user_message, turn_status, error_message, "
                             "context, agent_id, agent_name, additional_context, created_at, updated_at, deleted_at, "
                             "is_worktree) VALUES ('s','t','a','r','p','q','w','in_progress','','{}','ag','name','',1,1,0,0)"));
    auto turn = from_row<ChatTurn>(**read_row("SELECT * FROM chat_turn"));
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_FALSE(turn->agent_avatar_id);
    Row nulled = **read_row("SELECT * FROM chat_turn");
    for (std::size_t i = 0; i < nulled.columns->size(); ++i)
        if ((*nulled.columns)[i] == "agent_name") nulled.values[i] = std::monostate{};
    auto broken = from_row<ChatTurn>(nulled);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, SqlError::Kind::decode);
    EXPECT_NE(broken.error().message.find("agent_name"), std::string::npos);
}

TEST(Entities, AgentRelationsJoinOnAgentId) {
    EXPECT_EQ(agent_mcp_server_relations.from_column, "agent_id");
    EXPECT_EQ(agent_mcp_server_relations.to_column, "agent_id");
    EXPECT_EQ(agent_member_relations.from_column, "agent_id");
    EXPECT_EQ(agent_member_relations.to_column, "parent_agent_id");
    auto st = related_rows_statement<AgentMemberRelation>(agent_member_relations, std::string("agent-1"));
    EXPECT_TRUE(st.sql.ends_with("FROM \"agent_member_relation\" WHERE \"parent_agent_id\" = ?")) << st.sql;
    ASSERT_EQ(st.params.size(), 1u);
    EXPECT_EQ(st.params[0], SqlValue{std::string("agent-1")});
}

namespace {

// A value for each column kind, different per column so that a swapped column shows.
template <class M>
M sample(std::size_t k, std::string_view column) {
    if constexpr (std::is_same_v<M, std::int32_t>) return static_cast<std::int32_t>(-1000 - static_cast<int>(k));
    else if constexpr (std::is_same_v<M, std::int64_t>) return std::int64_t{5000000000} + static_cast<std::int64_t>(k);
    else if constexpr (std::is_same_v<M, bool>) return k % 2 == 0;
    else if constexpr (std::is_same_v<M, std::string>) return "v\u00e9 " + std::string(column);
    else if constexpr (std::is_same_v<M, Json>) return boost::json::parse(R"({"k":[1,"x",null]})");
    else return M(sample<typename M::value_type>(k, column));
}

template <class T>
bool same_row(const T& a, const T& b, std::string& differs) {
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (!(a.*d.pointer == b.*d.pointer)) differs += std::string(d.name) + " ";
    });
    return differs.empty();
}

// Every column written with a value is read back equal, by name and by position; a NULL in a
// nullable column reads as none, a NULL in any other fails naming the column.
template <class T>
void expect_round_trip(Connection& conn) {
    SCOPED_TRACE(std::string(T::table));
    Changes<T> changes;
    std::size_t k = 0;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        ++k;
        if (T::generated_id && std::string_view(d.name) == "id") return;
        changes.set(d.pointer, sample<M>(k, d.name));
    });
    auto inserted = conn.execute(insert_statement(changes));
    ASSERT_TRUE(inserted) << inserted.error().display();
    T expected = changes.values();
    if constexpr (T::generated_id) expected.id = static_cast<std::int32_t>(inserted->last_insert_id);

    auto rows = conn.query({"SELECT * FROM " + quoted(T::table), {}});
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    auto by_name = from_row<T>(rows->front());
    ASSERT_TRUE(by_name) << by_name.error().display();
    std::string differs;
    EXPECT_TRUE(same_row(*by_name, expected, differs)) << differs;
    auto listed = from_rows<T>(*rows);
    ASSERT_TRUE(listed) << listed.error().display();
    differs.clear();
    EXPECT_TRUE(same_row(listed->front(), expected, differs)) << differs;

    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        Row nulled = rows->front();
        for (std::size_t i = 0; i < nulled.columns->size(); ++i)
            if ((*nulled.columns)[i] == d.name) nulled.values[i] = std::monostate{};
        auto read = from_row<T>(nulled);
        if constexpr (is_optional_column<M>::value) {
            ASSERT_TRUE(read) << d.name << ": " << read.error().display();
            EXPECT_FALSE((*read).*d.pointer) << d.name;
        } else {
            ASSERT_FALSE(read) << d.name;
            EXPECT_EQ(read.error().kind, SqlError::Kind::decode) << d.name;
            EXPECT_NE(read.error().message.find(d.name), std::string::npos) << read.error().message;
        }
    });
}

}  // namespace

TEST(Entities, RowsOfTheTenTablesReadBackEqualOnAnEncryptedDatabase) {
    Migrated db;
    expect_round_trip<RulesAttachment>(db.conn);
    expect_round_trip<Task>(db.conn);
    expect_round_trip<UserConfiguration>(db.conn);
    expect_round_trip<FastApplyRecord>(db.conn);
    expect_round_trip<ServerHistory>(db.conn);
    expect_round_trip<CoreMemory>(db.conn);
    expect_round_trip<PlanItemCoreMemorySnapshot>(db.conn);
    expect_round_trip<ChatMessage>(db.conn);
    expect_round_trip<ChatSession>(db.conn);
    expect_round_trip<Worktree>(db.conn);
}

TEST(Entities, ASelectLeavingOutANullableMemoryColumnStillReads) {
    Migrated db;
    ASSERT_TRUE(db.conn.exec("INSERT INTO core_memory(memento_id, content, scope, hit_count, created_at, updated_at, "
                             "category, keywords, via, title, version) VALUES ('m','c','user',2,1,2,'k','w','v','t','1')"));
    ASSERT_TRUE(db.conn.exec("INSERT INTO plan_item_core_memory_snapshot(picms_id, memento_id, snapshot_type, scope, "
                             "created_at, updated_at, version, title, content) VALUES ('p','m','add','user',1,2,'1','t','c')"));
    ASSERT_TRUE(db.conn.exec("INSERT INTO task(task_id, session_id, message_id, status, summary) "
                             "VALUES ('t','s','m','running','')"));
    struct Case {
        std::string sql;
        std::string missing;  // empty: read
    } cases[] = {
        {"SELECT id, memento_id, content, scope, hit_count, created_at, updated_at, category, keywords, via, title, "
         "version FROM core_memory", ""},
        {"SELECT id, memento_id, content, user_id, project_id, scope, hit_count, last_used_at, updated_at, category, "
         "keywords, via, title, version FROM core_memory", "created_at"},
        {"SELECT picms_id, memento_id, snapshot_type, scope, created_at, updated_at, version, title, content "
         "FROM plan_item_core_memory_snapshot", ""},
        {"SELECT id, task_id, session_id, message_id, status, summary, created_at, updated_at, deleted, messages "
         "FROM task", "server_task_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto rows = db.conn.query({c.sql, {}});
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->size(), 1u);
        auto check = [&](auto by_name, auto listed) {
            if (c.missing.empty()) {
                ASSERT_TRUE(by_name) << by_name.error().display();
                ASSERT_TRUE(listed) << listed.error().display();
            } else {
                ASSERT_FALSE(by_name);
                ASSERT_FALSE(listed);
                EXPECT_NE(by_name.error().message.find(c.missing), std::string::npos) << by_name.error().message;
                EXPECT_NE(listed.error().message.find(c.missing), std::string::npos) << listed.error().message;
            }
        };
        if (c.sql.ends_with("FROM core_memory")) {
            auto one = from_row<CoreMemory>(rows->front());
            check(one, from_rows<CoreMemory>(*rows));
            if (one) {
                EXPECT_FALSE(one->last_used_at);
                EXPECT_FALSE(one->user_id);
                EXPECT_EQ(one->hit_count, 2);
            }
        } else if (c.sql.ends_with("FROM plan_item_core_memory_snapshot")) {
            auto one = from_row<PlanItemCoreMemorySnapshot>(rows->front());
            check(one, from_rows<PlanItemCoreMemorySnapshot>(*rows));
            if (one) {
                EXPECT_FALSE(one->hit_count || one->category || one->keywords || one->via || one->plan_item_id);
            }
        } else {
            check(from_row<Task>(rows->front()), from_rows<Task>(*rows));
        }
    }

    // The task's JSON column: "[]" is an empty array, other text fails the row.
    ASSERT_TRUE(db.conn.exec("UPDATE task SET messages = 'not json'"));
    auto broken = from_row<Task>(**db.conn.query_first({"SELECT * FROM task", {}}));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("messages"), std::string::npos) << broken.error().message;
    ASSERT_TRUE(db.conn.exec("UPDATE task SET messages = '[]'"));
    auto empty = from_row<Task>(**db.conn.query_first({"SELECT * FROM task", {}}));
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->messages, std::optional<Json>(boost::json::array()));
}
