// The import of the earlier chat module's snapshot data at start-up, through corvo-host and the real
// library: a plain ai-chat database that the test writes itself is encrypted in place and its rows
// reach the agent database marked `migrated`, its content files the file store; the IDE's
// "chat_migrate" then hands over the conversation; a restart copies nothing again.
#include "chat_cli_fixture.hpp"

#include "domain/snapshot/v1/snapshot_service.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two tests drive real corvo-host child processes on a temporary data folder and judge them by the
// rows and files they leave. In the first, every stage builds on the one before: a hand-made plain
// database is imported, its conversation handed over, a restart finds nothing to import, and a
// scripted chat turn continues the same session. The second kills a writer inside an open
// transaction and then opens that database within the test process. The key string below has to
// reach both the hosts' environment and derive_db_key, or the encrypted file could not be opened
// for checking.
const std::string legacy_key = "e2e-legacy-chat-key";

// The earlier module's database as it left it: plain, its first tables, one session of two versions.
void write_legacy_chat_data(const fs::path& data) {
    // The part from lp on is the same relative path that the snapshot_file row stores in
    // new_content_path, and the test looks for it again under corvo/file_store after the import.
    fs::create_directories(data / "ai-chat" / "snapshot" / "lp" / "ls" / "legacy-1");
    std::ofstream(data / "ai-chat" / "snapshot" / "lp" / "ls" / "legacy-1" / "u1") << "before the agent\n";
    auto c = dal::Connection::open((data / "ai-chat" / "database.db").string());
    ASSERT_TRUE(c) << c.error().display();
    // Neither table has a `migrated` column here, yet the test later queries that column in this
    // same file, so the start has to add it. Only legacy-1 has stored content; legacy-2 covers a
    // file row with an empty content path.
    auto made = c->exec(
        "CREATE TABLE snapshot (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, snapshot_id text NOT NULL, version "
        "integer NOT NULL DEFAULT 0, is_archived integer NOT NULL DEFAULT 0, chat_session_id text NOT NULL, project_id "
        "text NOT NULL, chat_message_id text NOT NULL DEFAULT '', state text NOT NULL DEFAULT 'pending', last_version "
        "integer NOT NULL DEFAULT -1, created_at bigint, updated_at bigint, deleted_at bigint NOT NULL DEFAULT 0);"
        "CREATE TABLE snapshot_file (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, snapshot_id text NOT NULL, "
        "file_path text NOT NULL, change_type text NOT NULL, pre_content_path text NOT NULL DEFAULT '', "
        "current_content_path text NOT NULL DEFAULT '', new_content_path text NOT NULL DEFAULT '', file_action text "
        "NOT NULL DEFAULT '', created_by text NOT NULL, created_at bigint, updated_at bigint, deleted_at bigint NOT "
        "NULL DEFAULT 0);"
        "INSERT INTO snapshot (snapshot_id, version, chat_session_id, project_id, chat_message_id, last_version, "
        "created_at, updated_at) VALUES ('legacy-1', 1, 'ls', 'lp', 'lm1', 0, 1600000000, 1600000000), "
        "('legacy-2', 2, 'ls', 'lp', 'lm2', 1, 1600000100, 1600000100);"
        "INSERT INTO snapshot_file (snapshot_id, file_path, change_type, new_content_path, file_action, created_by) "
        "VALUES ('legacy-1', 'a.txt', 'accepted', 'lp/ls/legacy-1/u1', 'modified', 'ai'), "
        "('legacy-2', 'b.txt', 'pending', '', 'added', 'user');");
    // A failing assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(made) << made.error().display();
}

// The explicit length keeps the closing zero byte that belongs to SQLite's 16-byte header. A
// missing file leaves the zero-filled buffer and also gives false, so false alone does not prove
// encryption; the test therefore opens the file with the key as well.
bool plain_header(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::string head(16, '\0');
    f.read(head.data(), 16);
    return head == std::string("SQLite format 3\0", 16);
}

// Ties one running host to its data folder. Requests go through the host process, while `one`
// needs only the folder and so still works after the host has finished, which the last part of the
// first test relies on.
class ImportHost {
public:
    // host_ is declared before data_ and is built first, so it takes the path from the parameter;
    // data_ does not exist yet at that point.
    explicit ImportHost(const fs::path& data)
        : host_(HostOptions{.env = {{"S_J_10_Y", legacy_key}}, .data_dir = data}), data_(data) {}
    // After the start-up job has moved the files over (its last step).
    bool imported() { return host_.child().wait_for_stderr("migrate snapshot file successfully", 30s); }
    // Ids start at 1 and rise with each request. A reply without result.params records a failure
    // and gives an empty object, on which a caller's at("code") then throws, so the test cannot
    // run on with a missing answer.
    json::object call(const char* service, const char* method, json::value data) {
        auto response = host_.call(rpc_call(++id_, "request", user_request(service, method, std::move(data))));
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) {
            ADD_FAILURE() << "no reply: " << json::serialize(response) << "\n" << host_.child().stderr_text();
            return {};
        }
        return result->at("params").as_object();
    }
    // Values come back as text, so counts are compared with strings such as "2".
    std::string one(const std::string& statement) { return first_value(host_sql(data_, statement)); }
    IpcHost& host() { return host_; }

private:
    IpcHost host_;
    fs::path data_;
    int id_ = 0;
};

TEST(SnapshotImportE2E, APlainLegacyDatabaseIsEncryptedAndItsRowsArriveOnce) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path workspace = dir.path() / "ws";
    fs::create_directories(workspace);
    std::ofstream(workspace / "a.txt") << "before the agent\n";
    // canonical needs an existing directory, hence the creation above. It also resolves links, so
    // the project id and the edited file's path use one spelling of the folder.
    const std::string root = fs::canonical(workspace).string();
    write_legacy_chat_data(data);
    const fs::path legacy = data / "ai-chat" / "database.db";
    std::string project_id;
    // Shows that the file is plain before the start, so that the opposite result further down is
    // the host's doing.
    ASSERT_TRUE(plain_header(legacy));
    {
        ImportHost h(data);
        ASSERT_TRUE(h.imported()) << h.host().child().stderr_text();
        // The inner ORDER BY feeds the rows to group_concat by version. Each is written as
        // id:mode:migrated, so version 1 gives legacy-1:chat:1; the mode is not in the legacy
        // table and comes from the import.
        EXPECT_EQ(h.one("SELECT group_concat(snapshot_id || ':' || mode || ':' || migrated, ',') FROM "
                        "(SELECT * FROM snapshot ORDER BY version)"),
                  "legacy-1:chat:1,legacy-2:chat:1");
        EXPECT_EQ(h.one("SELECT count(*) FROM snapshot_file WHERE migrated = 1 AND mode = 'chat'"), "2");
        // A copy that was never made reads as an empty string and fails the comparison too.
        std::ifstream copied(data / "corvo" / "file_store" / "lp" / "ls" / "legacy-1" / "u1");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "before the agent\n");

        // The IDE hands the conversation over; the session's versions are there for it.
        auto project = h.call("project", "create_project",
                              json::object{{"biz_project_id", root}, {"absolute_path", root}, {"name", "ws"},
                                           {"workspace_status", "single_root"}});
        // Kept outside this block because the imported rows are moved to this project before the
        // chat turn at the end.
        project_id = std::string(project.at("data").at("project_id").as_string());
        // Both messages carry the turn id lm1, which is the chat_message_id of legacy-1; only the
        // user message names the snapshot itself.
        json::array messages{json::object{{"model_name", "m"}, {"display_model_name", "M"}, {"role", "user"},
                                          {"content", "edit a.txt"}, {"turn_id", "lm1"}, {"status", "success"},
                                          {"snapshot_id", "legacy-1"}},
                         json::object{{"model_name", "m"}, {"display_model_name", "M"}, {"role", "assistant"},
                                      {"content", "done"}, {"turn_id", "lm1"}, {"status", "success"}}};
        // Times are a thousand times those in the legacy rows: 1600000000000 here against
        // 1600000000 there.
        auto migrated = h.call("chat", "chat_migrate",
                               json::object{{"project_id", project_id}, {"session_id", "ls"},
                                            {"created_at", 1600000000000}, {"updated_at", 1600000100000},
                                            {"messages", std::move(messages)}});
        EXPECT_EQ(migrated.at("code"), 0) << json::serialize(migrated);
        EXPECT_EQ(h.one("SELECT count(*) FROM chat_message WHERE session_id = 'ls'"), "2");
        EXPECT_EQ(h.host().finish(), 0);
    }

    // Encrypted in place under the legacy key, its rows marked as handed over.
    EXPECT_FALSE(plain_header(legacy));
    EXPECT_FALSE(fs::exists(legacy.string() + ".temp"));
    {
        auto c = dal::Connection::open(legacy.string(), false);
        ASSERT_TRUE(c);
        // The key has to be set before the first query, as the encrypted pages cannot be read
        // without it. Reading rows with it shows that the changed header means encryption and not
        // damage.
        ASSERT_TRUE(c->apply_key(dal::derive_db_key(legacy_key)));
        auto marked = c->query_first({"SELECT (SELECT count(*) FROM snapshot WHERE migrated = 1) || '/' || "
                                      "(SELECT count(*) FROM snapshot_file WHERE migrated = 1) AS n",
                                      {}});
        // Two things can go wrong: the query fails, or it gives no row. The error is read only in
        // the first case.
        ASSERT_TRUE(marked && *marked) << (marked ? "" : marked.error().display());
        EXPECT_EQ((*marked)->get_text("n"), "2/2");
    }


    // Started again: the legacy database opens as it is and nothing is copied twice.
    ImportHost again(data);
    // The awaited line is written even when there is nothing to move, so it marks the end of the
    // import job on a restart as well.
    ASSERT_TRUE(again.imported()) << again.host().child().stderr_text();
    EXPECT_NE(again.host().child().stderr_text().find("[Snapshot] Snapshot Importing Count: 0"), std::string::npos);
    // A second copy of the rows would give 4/4.
    EXPECT_EQ(again.one("SELECT count(*) || '/' || (SELECT count(*) FROM snapshot_file) FROM snapshot"), "2/2");
    EXPECT_EQ(again.host().finish(), 0);

    // The next message of the handed-over session is kept in both stores: a version in the session's
    // git store and the earlier module's rows of that message. The earlier module kept the IDE's
    // project under the id this project now has.
    (void)again.one("UPDATE snapshot SET project_id = '" + project_id + "' WHERE chat_session_id = 'ls'");
    // Declared before the chat process so that it is still answering while that process runs; its
    // address goes into the model file.
    MockBackend endpoint;
    const fs::path model = dir.path() / "model.json";
    std::ofstream(model) << json::serialize(
        json::object{{"provider", "openai"}, {"base_url", endpoint.url() + "/v1"}, {"model", "m-1"}});
    // The turn is an edit, the finish tool and a closing text without tool calls. The edit turns
    // "before the agent" into "after the agent", which is checked in the workspace file.
    endpoint.script({
        completion("", json::array{json::object{
                           {"id", "call_edit_1"},
                           {"name", "update_file"},
                           {"arguments", {{"file_path", root + "/a.txt"}, {"old_str", "before"}, {"new_str", "after"}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_1"}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}}}),
        completion("Done.", json::array{}),
    });
    std::string chat_log;
    {
        // The session ls is the one handed over above, so this turn continues it. The legacy key
        // is passed again because the earlier database is encrypted by now, and the proxy
        // variables keep the requests to the mock on the loopback address.
        test::ChildProcess chat(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"chat", "--lib", CORVO_LIB_PATH, "--workspace", workspace.string(), "--data-dir", data.string(),
                     "--model", model.string(), "--yes", "--v2", "--session", "ls", "edit a.txt again"},
            .env = {{"CORVO_CHAT_API_KEY", "sk-e2e"}, {"S_J_10_Y", legacy_key}, {"KESTO_CORVO_LOG_LEVEL", "debug"},
                    {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}}});
        chat.close_stdin();
        std::string out;
        // Output is read to its end before the exit is awaited, so the child cannot block on a
        // full pipe.
        for (const auto& line : chat.read_remaining_lines(chat_timeout)) out += line + "\n";
        ASSERT_EQ(chat.wait_exit(chat_timeout).value_or(-1), 0) << out << chat.stderr_text();
    }
    chat_log = read_text(data / "chat.log");
    std::ifstream edited(workspace / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "after the agent\n");
    // The handed-over user message is in this session too, so the newest one has to be picked; the
    // id decides between equal times.
    const std::string next = again.one(
        "SELECT message_id FROM chat_message WHERE session_id = 'ls' AND message_role = 'user' ORDER BY created_at "
        "DESC, id DESC LIMIT 1");
    // The id is pasted into the statements below, which would prove nothing without a real one.
    ASSERT_NE(next, "<none>");
    EXPECT_TRUE(fs::exists(data / "corvo" / "file_store" / "ls" / "v2")) << next;
    EXPECT_EQ(again.one("SELECT count(*) FROM snapshot WHERE chat_session_id = 'ls' AND chat_message_id = '" + next + "'"),
              "1") << chat_log;
    // The pattern accepts an absolute path. The imported a.txt row does not count, as its snapshot
    // belongs to lm1.
    EXPECT_NE(again.one("SELECT count(*) FROM snapshot_file f JOIN snapshot s ON s.snapshot_id = f.snapshot_id WHERE "
                        "s.chat_message_id = '" + next + "' AND f.file_path LIKE '%a.txt'"),
              "0");
}

// Blocks the calling thread until the coroutine ends; get() passes on its result or throws its
// exception. Call it from the test thread only, since a runtime thread would wait for work it may
// have to run itself.
template <class T>
T run_here(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                 boost::asio::use_future)
        .get();
}

TEST(SnapshotImportE2E, AWriterKilledInsideAVersionLeavesNothingThatStopsTheNext) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        ImportHost h(data);  // makes and migrates the agent database before it serves
        EXPECT_EQ(h.call("project", "create_project", json::object{{"biz_project_id", "biz"}}).at("code"), 0);
        EXPECT_EQ(h.host().finish(), 0);
    }
    // A version's rows written, enough of them to spill into the write-ahead log, and the writer
    // killed while its transaction is still open.
    test::ChildProcess writer(test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"sql", "--data-dir", data.string(),
                 "BEGIN IMMEDIATE; INSERT INTO snapshot (snapshot_id, chat_session_id, project_id, version) VALUES "
                 "('killed', 'ks', 'p', 1); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                 "30000) INSERT INTO snapshot_file (snapshot_id, file_path, change_type, created_by, new_content_path) "
                 "SELECT 'killed', 'f' || i, 'pending', 'ai', hex(randomblob(64)) FROM n; WITH RECURSIVE c(x) AS "
                 "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"}});
    // This line is the signal to kill. The last statement is an endless recursive SELECT, so its
    // first row appears only after both INSERTs have run, and the transaction can never reach a
    // commit.
    ASSERT_TRUE(writer.read_line(30s)) << writer.stderr_text();
    // SIGKILL leaves the process no chance to roll back or tidy up. The wait that follows makes
    // sure it is gone, and its locks with it, before the database is opened again.
    writer.send_signal(SIGKILL);
    (void)writer.wait_exit(30s);

    auto db = run_here(dal::init_database((data / "corvo" / "database.db").string(), dal::database_key_material()));
    ASSERT_TRUE(db) << db.error().display();
    {
        // The block ends the service's life before the database it uses is closed.
        snapshot::SnapshotServiceImpl service(*db, data / "corvo" / "file_store");
        auto made = run_here(service.create_new_version("ks", "p", "m1"));
        ASSERT_TRUE(made) << made.error().text();
        auto last = run_here(service.get_last_snapshot_files("ks"));
        ASSERT_TRUE(last.snapshot);
        EXPECT_EQ(last.snapshot->snapshot_id, made->snapshot_id);
        // The killed writer had inserted version 1 for this same session. Getting 1 again, with no
        // files, shows that neither its snapshot row nor any of the 30000 file rows survived.
        EXPECT_EQ(last.snapshot->version, 1);
        EXPECT_TRUE(last.files.empty());
    }
    run_here(db->close_and_wait());
}

}  // namespace
}  // namespace corvo::e2e
