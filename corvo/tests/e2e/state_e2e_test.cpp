// Todo lists through corvo-host on the encrypted database: the session's current list, a clear,
// a newer version, and the same answers after a restart on the same data folder. Rows are
// written and read with `corvo-host sql`.
#include "handler_calls.hpp"


namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> run_sql_rows(const std::filesystem::path& data_dir, const std::string& statement) {
    test::ChildProcess child(
        test::SpawnOptions{.program = CORVO_HOST_PATH, .args = {"sql", "--data-dir", data_dir.string(), statement}});
    auto lines = child.read_remaining_lines(20s);
    EXPECT_EQ(child.wait_exit(20s), 0) << statement << ": " << child.stderr_text();
    return lines;
}

// A reply's data.todo_list, "null" when there is none.
std::string todo_list_of(IpcHost& host, int id) {
    auto text = reply_of(host, id, user_request("todo_list", "get_current_todo_list_by_session",
                                                json::object{{"session_id", "s-state"}}));
    auto reply = json::parse(text).as_object();
    EXPECT_EQ(reply.at("code"), 0) << text;
    const auto* data = reply.if_contains("data");
    if (!data || !data->is_object() || !data->as_object().contains("todo_list")) return "null";
    return json::serialize(data->as_object().at("todo_list"));
}

void add_version(const std::filesystem::path& dir, const std::string& message, const std::string& list, int at) {
    run_sql_rows(dir, "INSERT INTO chat_message (session_id, message_id, message_type, message_role, message_index, "
                 "reply_to_message_id, user_message_context) VALUES ('s-state', '" + message +
                     "', 'text', 'assistant', " + std::to_string(at) + ", '', '')");
    run_sql_rows(dir, "INSERT INTO todo_list (merged_todo_list, hash) VALUES ('" + list + "', 'h')");
    run_sql_rows(dir, "INSERT INTO history_todo_list (session_id, message_id, history_v2_id, todo_list_id, created_at, "
                 "updated_at, agent_type) VALUES ('s-state', '" + message +
                     "', 'h', (SELECT max(id) FROM todo_list), " + std::to_string(at) + ", " + std::to_string(at) +
                     ", 'builder_v3')");
}

TEST(StateE2E, TodoListOfASessionClearedReplacedAndReadAfterRestart) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const std::string first =
        R"({"todos":[{"id":"1","status":"in_progress","content":"fix it","priority":"high","created_at":1}]})";
    const std::string second =
        R"({"todos":[{"id":"2","status":"pending","content":"test it","priority":"__unset__","created_at":2}]})";
    {
        IpcHost host(HostOptions{.data_dir = data});
        int id = 0;
        EXPECT_EQ(todo_list_of(host, ++id), "null");
        add_version(data, "m1", first, 100);
        EXPECT_EQ(todo_list_of(host, ++id), first);
        EXPECT_EQ(reply_of(host, ++id, user_request("todo_list", "clear_session_last_message_todo_items",
                                                    json::object{{"session_id", "s-state"}})),
                  R"({"message":"success","code":0,"data":{"success":true}})");
        EXPECT_EQ(todo_list_of(host, ++id), "null");
        add_version(data, "m2", second, 200);
        EXPECT_EQ(todo_list_of(host, ++id), second);
        EXPECT_EQ(host.finish(), 0);
    }
    IpcHost again(HostOptions{.data_dir = data});
    EXPECT_EQ(todo_list_of(again, 1), second);
    const auto rows = run_sql_rows(data, "SELECT message_id, is_clear FROM history_todo_list ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(json::parse(rows[0]).at("is_clear"), 1) << rows[0];
    EXPECT_EQ(json::parse(rows[1]).at("is_clear"), 0) << rows[1];
    EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
