// Start-up through corvo-host and the real library: the encrypted agent database, its migrations,
// recovery, backup, the reset of left-over turns and the manager monitor.

#include "process_driver.hpp"

#include "domain/chat_turn/chat_turn_repository.hpp"
#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/db_key.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "infrastructure/dal/sqlite.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using corvo::test::ChildProcess;
using corvo::test::SpawnOptions;

namespace {

// Each test works on its own temporary data folder, starts corvo-host as a child process and
// judges it by exit status, standard error and what the host's `sql` command reads afterwards. The
// usual path is a first start_once that creates the database, statements or file changes that
// plant a situation, a second start_once that has to deal with it, and counts at the end. Files
// are copied or replaced only after the earlier processes have ended. Tests that need the process
// while it runs, such as those with two hosts, a wrong key or the manager monitor, drive
// ChildProcess themselves.
struct Dir {
    fs::path path;
    explicit Dir(const std::string& suffix = "") {
        // The process id alone would repeat, as one test process makes many folders.
        std::random_device rd;
        path = fs::temp_directory_path() /
               ("corvo-startup-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + suffix);
        fs::create_directories(path);
    }
    ~Dir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The corvo folder is not made by the constructor; a test that puts a database there before
    // the first start has to create it.
    fs::path db() const { return path / "corvo" / "database.db"; }
};

// An empty status means that the host did not exit in time, and it compares unequal to 0.
struct Run {
    std::optional<int> status;
    std::string err;
};

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":[{"packet_type":"request","channel_id":"c","params":null}]})";

// Starts the host on `dir`, waits until it serves (the ping is answered only after start-up) and,
// when given, until its standard error shows `wait_for`, then ends it.
Run start_once(const Dir& dir, std::map<std::string, std::string> env = {}, const std::string& wait_for = {}) {
    SpawnOptions o;
    o.program = CORVO_HOST_PATH;
    o.args = {"--lib", CORVO_LIB_PATH, "--data-dir", dir.path.string()};
    o.env = std::move(env);
    ChildProcess child(o);
    // Written without waiting for the host to be ready; the line stays in the pipe until it is
    // read.
    child.write_line(ping);
    auto reply = child.read_line(20s);
    // An ASSERT cannot be used in a function that returns a value, so a missing reply is recorded
    // and the run goes on to collect the status and the error text.
    EXPECT_TRUE(reply) << child.stderr_text();
    // The ping's answer does not show that background work is done. Tests of the backup and the
    // turn reset pass the log text to wait for, or the host might be ended too early.
    if (!wait_for.empty()) {
        EXPECT_TRUE(child.wait_for_stderr(wait_for, 20s)) << wait_for;
    }
    // The end of its input is what tells the host to stop.
    child.close_stdin();
    Run r;
    r.status = child.wait_exit(20s);
    // Taken after the exit so that the last lines are included.
    r.err = child.stderr_text();
    return r;
}

struct SqlRun {
    std::optional<int> status;
    std::vector<bj::object> rows;
    std::string err;
};

// Opens the database files in a process of its own, so no host has to be running. No key is passed
// in the environment, so this reads only databases made with the default key material.
SqlRun run_sql(const Dir& dir, const std::string& statement) {
    SpawnOptions o;
    o.program = CORVO_HOST_PATH;
    o.args = {"sql", "--data-dir", dir.path.string(), statement};
    ChildProcess child(o);
    // Reading to the end of the output comes first; a child blocked on a full pipe would never
    // exit.
    auto lines = child.read_remaining_lines(20s);
    SqlRun r;
    r.status = child.wait_exit(20s);
    r.err = child.stderr_text();
    // Each line is one row as a JSON object; a line that is not JSON makes parse throw and fails
    // the test.
    for (const auto& l : lines)
        if (!l.empty()) r.rows.push_back(bj::parse(l).as_object());
    return r;
}

std::vector<bj::object> sql(const Dir& dir, const std::string& statement) {
    auto r = run_sql(dir, statement);
    EXPECT_EQ(r.status, 0) << statement << ": " << r.err;
    return r.rows;
}

// Takes the first column of the first row, whatever its name. No row gives -1, which no real count
// can equal.
std::int64_t count(const Dir& dir, const std::string& statement) {
    auto rows = sql(dir, statement);
    return rows.empty() ? -1 : rows.front().begin()->value().to_number<std::int64_t>();
}

// Gives fewer than n bytes for a shorter file and an empty string for a missing one, so a "not
// equal" check on the header needs a separate check that the file is there.
std::string file_head(const fs::path& p, std::size_t n) {
    std::ifstream f(p, std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(f.gcount()));
    return s;
}

// The fixed order makes the dumps of two starts comparable as plain text.
std::string schema(const Dir& dir) {
    std::string out;
    for (const auto& r : sql(dir, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
        out += bj::serialize(r) + "\n";
    return out;
}

}  // namespace

TEST(Startup, FreshStartCreatesAnEncryptedMigratedDatabaseAndARestartChangesNothing) {
    Dir dir;
    auto first = start_once(dir);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(dir.db()));
    EXPECT_NE(file_head(dir.db(), 16), std::string("SQLite format 3\0", 16));
    // The mask keeps the nine permission bits, so the file has to be readable and writable by its
    // owner and closed to group and others.
    EXPECT_EQ(fs::status(dir.db()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Both tables hold one row for each migration. A new migration changes this number here and in
    // the other tests that expect 57.
    EXPECT_EQ(count(dir, "SELECT count(*) FROM seaql_migrations"), 57);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM migration_sql_store"), 57);
    // The two migration tables and SQLite's own sequence table are left out of the 34.
    EXPECT_EQ(count(dir, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT IN "
                         "('seaql_migrations','migration_sql_store','sqlite_sequence')"),
              34);
    for (const char* table : {"chat_session", "chat_turn", "chat_message", "task", "agent_run", "history_v2",
                              "todo_list", "core_memory", "worktree", "session_project", "snapshot", "staging"})
        EXPECT_EQ(count(dir, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + table + "'"), 1) << table;

    // a plain SQLite cannot read it
    sqlite3* plain = nullptr;
    // Opening succeeds even on an encrypted file because SQLite does not read it until the first
    // statement; the check that counts is the failing SELECT.
    ASSERT_EQ(sqlite3_open_v2(dir.db().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(plain, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(plain);

    std::string before = schema(dir);
    auto second = start_once(dir);
    ASSERT_EQ(second.status, 0) << second.err;
    // Shows that the second start did look at the migrations, so the unchanged schema is not due
    // to a skipped step.
    EXPECT_NE(second.err.find("Database migrations are up to date"), std::string::npos);
    EXPECT_EQ(schema(dir), before);
}

TEST(Startup, TwoHostsStartingTogetherOnANewDataFolderBothServeAndKeepTheirRows) {
    // Two IDE windows opened at once share the data folder. Before, the second start took the first
    // one's new, still empty file for a plain database and encrypted it in place under it, or found
    // it locked: one of the two failed its start in most rounds.
    auto create_project = [](const std::string& biz) {
        return R"({"jsonrpc":"2.0","id":2,"method":"request","params":[{"packet_type":"request","channel_id":"c",)"
               R"("session_id":"conn-1","params":{"service":"project","method":"create_project","data":{"biz_project_id":")" +
               biz + R"("},"user_info":{"name":"n","token":"t","user_id":"10001","scope":"s"},)"
                     R"("client_info":{"connect_session_id":"conn-1"}}}]})";
    };
    // Whether the two starts collide depends on timing, so a single round would say little.
    for (int round = 0; round < 4; ++round) {
        Dir dir;
        std::vector<std::unique_ptr<ChildProcess>> hosts;
        // Both processes are started before either gets a request, which lets their start-ups
        // overlap.
        for (int i = 0; i < 2; ++i) {
            SpawnOptions o;
            o.program = CORVO_HOST_PATH;
            o.args = {"--lib", CORVO_LIB_PATH, "--data-dir", dir.path.string()};
            hosts.push_back(std::make_unique<ChildProcess>(o));
        }
        // Different project ids make each host leave a row of its own, so the final count of 2
        // shows that neither lost its write to the other.
        for (int i = 0; i < 2; ++i) hosts[i]->write_line(create_project("biz-" + std::to_string(i)));
        for (auto& host : hosts) {
            auto reply = host->read_line(30s);
            ASSERT_TRUE(reply) << "round " << round << ": " << host->stderr_text();
            EXPECT_NE(reply->find(R"("code":0)"), std::string::npos) << "round " << round << ": " << *reply;
            host->close_stdin();
            EXPECT_EQ(host->wait_exit(20s), 0) << host->stderr_text();
        }
        EXPECT_EQ(count(dir, "SELECT count(*) FROM project"), 2) << "round " << round;
    }
}

TEST(Startup, APlainDatabaseIsEncryptedInPlaceWithItsRows) {
    Dir dir;
    fs::create_directories(dir.db().parent_path());
    {
        sqlite3* db = nullptr;
        // No key is set on this connection, so SQLite creates a plain file.
        ASSERT_EQ(sqlite3_open(dir.db().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE keepme(v TEXT); INSERT INTO keepme VALUES ('a'),('b'),('c');", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Without this check the test could pass on a file that was never plain.
    ASSERT_EQ(file_head(dir.db(), 16), std::string("SQLite format 3\0", 16));
    auto run = start_once(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(file_head(dir.db(), 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(count(dir, "SELECT count(*) FROM keepme"), 3);
    // The migrations have to run on the converted file too, next to the table that was already
    // there.
    EXPECT_EQ(count(dir, "SELECT count(*) FROM seaql_migrations"), 57);
}

TEST(Startup, AGarbageDatabaseIsReplacedByTheRecoveryCopy) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    sql(dir, "CREATE TABLE marker(v TEXT)");
    sql(dir, "INSERT INTO marker VALUES ('from recovery')");
    // The host and both sql processes have ended by now, so the main file is copied while nobody
    // writes to it.
    fs::copy_file(dir.db(), dir.db().parent_path() / "database.recovery.db");
    // An old write-ahead log must not be left beside the garbage file, where it would no longer
    // belong to it. Removing a file that is not there is no error.
    for (const char* side : {"-wal", "-shm"}) fs::remove(dir.db().string() + side);
    {
        // The x bytes are neither a SQLite header nor readable pages, and they let the test
        // recognise this very file after it has been moved.
        std::ofstream f(dir.db(), std::ios::binary | std::ios::trunc);
        f << std::string(8192, 'x');
    }
    auto run = start_once(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = sql(dir, "SELECT v FROM marker");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("v").as_string(), "from recovery");
    // the failed file was moved aside, not deleted
    bool kept = false;
    // The recovery copy's name does not match this prefix, and the content check tells the moved
    // file from others whose names do.
    for (const auto& e : fs::directory_iterator(dir.db().parent_path()))
        if (e.path().filename().string().starts_with("database.db.") && file_head(e.path(), 4) == "xxxx") kept = true;
    EXPECT_TRUE(kept);
}

TEST(Startup, AnUnknownAppliedVersionIsRolledBackWithItsStoredDownScript) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    sql(dir, "CREATE TABLE future_things(v TEXT)");
    // The down script is kept in the database, so a host that does not know the version can still
    // undo it. The table was created by hand above to make the version look applied.
    sql(dir, "INSERT INTO migration_sql_store(version, up_sql, down_sql) VALUES "
             "('m29990101_000001_future', 'CREATE TABLE future_things(v TEXT)', 'DROP TABLE future_things')");
    sql(dir, "INSERT INTO seaql_migrations(version, applied_at) VALUES ('m29990101_000001_future', 32503680000000000)");
    auto run = start_once(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Rolling back migration: m29990101_000001_future"), std::string::npos);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM sqlite_master WHERE name='future_things'"), 0);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM seaql_migrations WHERE version='m29990101_000001_future'"), 0);
    // The invented version made 58 rows; after the rollback the known ones are all still there.
    EXPECT_EQ(count(dir, "SELECT count(*) FROM seaql_migrations"), 57);
}

TEST(Startup, TheBackupTimerWritesACopyThatPassesTheIntegrityCheck) {
    Dir dir;
    // start_once waits at most 20 seconds for the success line, so the first copy has to be made
    // within that time.
    auto run = start_once(dir, {{"KESTO_ENABLE_DATABASE_BACKUP", "true"}, {"KESTO_DATABASE_BACKUP_INTERVAL", "300"}},
                          "[Backup] Success: ");
    ASSERT_EQ(run.status, 0) << run.err;
    auto backup = dir.db().parent_path() / "database.backup.db";
    ASSERT_TRUE(fs::exists(backup)) << run.err;
    auto conn = corvo::dal::Connection::open(backup.string(), false);
    ASSERT_TRUE(conn);
    // The copy is encrypted under the same key as the database, so it cannot be checked without
    // it.
    ASSERT_TRUE(conn->apply_key(corvo::dal::derive_db_key(corvo::dal::database_key_material())));
    auto check = conn->query_first({"PRAGMA integrity_check", {}});
    ASSERT_TRUE(check && *check);
    // integrity_check answers with the single row "ok" when it finds no problem.
    EXPECT_EQ((*check)->values.at(0), corvo::dal::SqlValue(std::string("ok")));
    auto tables = conn->query_first({"SELECT count(*) FROM seaql_migrations", {}});
    ASSERT_TRUE(tables && *tables);
    EXPECT_EQ(std::get<std::int64_t>((*tables)->values.at(0)), 57);
}

TEST(Startup, TheThirtyNewestLeftOverTurnsAreCanceled) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    // The rows t0 to t44 get the times 1000 to 1044, with the two unfinished states taking turns.
    // The newest 30 are t15 to t44, which is why the lowest canceled number is 15 and 15 rows stay
    // as they were.
    for (int i = 0; i < 45; ++i) {
        std::string status = i % 2 ? "in_progress" : "queuing";
        sql(dir, "INSERT INTO chat_turn(session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
                 "rewritten_user_message, turn_status, error_message, context, updated_at) VALUES ('s', 't" +
                     std::to_string(i) + "', '', 'r" + std::to_string(i) + "', '', '', '" + status + "', '', '{}', " + std::to_string(1000 + i) +
                     ")");
    }
    // This row is newer than all the others. If the reset chose by time alone, it would take one
    // of the 30 places.
    sql(dir, "INSERT INTO chat_turn(session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
             "rewritten_user_message, turn_status, error_message, context, updated_at) VALUES "
             "('s', 'paused', '', 'rp', '', '', 'paused', '', '{}', 5000)");
    auto run = start_once(dir, {}, "in-progress sessions to canceled state");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Successfully reset 30 in-progress sessions to canceled state (limit: 30"),
              std::string::npos);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status='canceled'"), 30);
    // Cutting off the leading t and casting compares numbers; as text, t9 would sort after t15.
    EXPECT_EQ(count(dir, "SELECT min(CAST(substr(turn_id, 2) AS INTEGER)) FROM chat_turn WHERE turn_status='canceled'"),
              15);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status IN ('in_progress','queuing')"), 15);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status='paused'"), 1);
}

// A turn that an earlier process left running is reset even when that process wrote it in the
// second the next one starts, or with a clock that ran ahead.
TEST(Startup, TurnsLeftRunningInTheStartSecondOrLaterAreCanceled) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Roughly the start's own second, the one after it and an hour ahead. A reset that took only
    // turns older than its own start would miss at least the last.
    const std::int64_t stamps[] = {now, now + 1, now + 3600};
    for (std::size_t i = 0; i < std::size(stamps); ++i)
        sql(dir, "INSERT INTO chat_turn(session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
                 "rewritten_user_message, turn_status, error_message, context, updated_at) VALUES ('s', 'late" +
                     std::to_string(i) + "', '', 'rl" + std::to_string(i) + "', '', '', 'in_progress', '', '{}', " +
                     std::to_string(stamps[i]) + ")");
    auto run = start_once(dir, {}, "in-progress sessions to canceled state");
    ASSERT_EQ(run.status, 0) << run.err;
    // The count in the log shows that one reset took all three turns.
    EXPECT_NE(run.err.find("Successfully reset 3 in-progress sessions to canceled state (limit: 30"), std::string::npos)
        << run.err;
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status='canceled'"), 3);
}

// Turns written by the turn repository of an earlier run are reset at the next start, a broken
// context document included, and read back canceled.
TEST(Startup, TurnsStoredByTheRepositoryAreResetAtTheNextStart) {
    namespace ct = corvo::chat_turn;
    // Runs the coroutine on the library's task runtime and blocks this thread until its result is
    // there.
    auto await = [](auto work) {
        return boost::asio::co_spawn(corvo::base::task_runtime().executor(), std::move(work), boost::asio::use_future)
            .get();
    };
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    std::vector<std::string> ids;
    {
        // Opened with the same default key material as the hosts, as the next start has to read
        // what is written here.
        auto pool = await(corvo::dal::init_single_connection(dir.db().string(), corvo::dal::database_key_material()));
        ASSERT_TRUE(pool) << pool.error().display();
        corvo::dal::AgentDbConnection db;
        db.write = *pool;
        ct::ChatTurnRepositoryImpl repo(db);
        // The completed turn is the control: it has to come through the reset untouched.
        for (auto status : {ct::ChatTurnStatus::in_progress, ct::ChatTurnStatus::queuing, ct::ChatTurnStatus::completed}) {
            auto turn = ct::ChatTurnEntity::make("s", "u", "r" + std::to_string(ids.size()), status, {},
                                                 corvo::agent_v3::AgentType::builder, {}, std::nullopt, nullptr, false);
            ASSERT_TRUE(await(repo.create_chat_turn(turn)));
            ids.push_back(turn.turn_id);
        }
        // The connection is closed before the sql processes and the next host use the file.
        await(db.close_and_wait());
    }
    // One old time for all three rows makes a later write visible: the reset turns have to show a
    // newer time, the completed one still 1000.
    sql(dir, "UPDATE chat_turn SET updated_at = 1000");
    // ids[1] is the queuing turn. The reset has to cancel it although its context cannot be parsed
    // as JSON.
    sql(dir, "UPDATE chat_turn SET context = 'broken' WHERE turn_id = '" + ids[1] + "'");
    auto run = start_once(dir, {}, "in-progress sessions to canceled state");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Successfully reset 2 in-progress sessions to canceled state (limit: 30"), std::string::npos)
        << run.err;
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status='canceled' AND updated_at > 1000"), 2);
    EXPECT_EQ(count(dir, "SELECT count(*) FROM chat_turn WHERE turn_status='completed' AND updated_at = 1000"), 1);
}

// The pid text lists this test process (alive) and the manager, with blanks, a "+" and entries to
// skip; the host lives while both do and leaves with status 0 once the manager has gone.
TEST(Startup, TheManagerMonitorEndsTheProcessWhenTheManagerGoes) {
    Dir dir;
    pid_t manager = ::fork();
    // The forked child becomes a plain sleep. Should that fail, _exit ends it at once, without
    // running the exit handlers it inherited from the test process.
    if (manager == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // For the pids 123 and 456 the text is " 123 , +456 ,x,,-5": two usable entries, then a word,
    // an empty entry and a negative number. The log line awaited below has to repeat it unchanged.
    const std::string pid_text = " " + std::to_string(::getpid()) + " , +" + std::to_string(manager) + " ,x,,-5";
    SpawnOptions o;
    o.program = CORVO_HOST_PATH;
    o.args = {"--lib", CORVO_LIB_PATH, "--data-dir", dir.path.string()};
    o.env = {{"KESTO_MANAGER_PID", pid_text}, {"KESTO_MANAGER_MONITOR_SLEEP_SECONDS", "0"}};
    ChildProcess child(o);
    child.write_line(ping);
    ASSERT_TRUE(child.read_line(20s));
    EXPECT_TRUE(child.wait_for_stderr("] Manager monitor thread started, pid_str: " + pid_text + ", check interval: 0s\n", 20s))
        << child.stderr_text();
    EXPECT_FALSE(child.wait_exit(1500ms));  // the managers live: the host stays up with stdin open
    ::kill(manager, SIGKILL);
    ::waitpid(manager, nullptr, 0);
    // The waitpid above matters, since a killed process keeps its pid until its parent has
    // collected it and could still look alive. Standard input is still open, so only the monitor
    // can have ended the host.
    auto status = child.wait_exit(20s);
    EXPECT_EQ(status, 0);
    const std::string err = child.stderr_text();
    const std::string said = "] Manager process " + std::to_string(manager) + " exited, I will exit also.\n";
    auto at = err.find(said);
    ASSERT_NE(at, std::string::npos) << err;
    // "[YYYY-MM-DD hh:mm:ss[.fraction] +hh:mm" before it
    auto open = err.rfind('[', at);
    ASSERT_NE(open, std::string::npos);
    // The text searched for begins with the closing bracket, so this piece runs from the opening
    // bracket up to just before it. The fraction may be absent or have 3, 6 or 9 digits, and the
    // offset may carry seconds.
    EXPECT_TRUE(std::regex_match(err.substr(open, at - open),
                                 std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})? [+-]\d{2}:\d{2}(:\d{2})?)")))
        << err.substr(open, at - open);
}

TEST(Startup, NoTokenOrKeyInAnyOutput) {
    Dir dir;
    // The trace level makes the host write the most, and a key material found nowhere else makes a
    // match unambiguous.
    auto run = start_once(dir, {{"KESTO_CORVO_LOG_LEVEL", "trace"}, {"CORVO_DB_KEY_MATERIAL", "Kmaterial-77c1f0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Takes the 64 characters of the derived key after its three-character prefix, so the key is
    // found even if it is printed in another form around them.
    std::string key_hex(corvo::dal::derive_db_key("Kmaterial-77c1f0").text().substr(3, 64));
    EXPECT_EQ(run.err.find("Kmaterial-77c1f0"), std::string::npos);
    EXPECT_EQ(run.err.find(key_hex), std::string::npos);
    EXPECT_EQ(run.err.find("corvo-host-user-token"), std::string::npos);  // the boot record's user token
    // The searches above would also succeed on empty output; this line shows that the log was
    // captured and the database opened.
    EXPECT_NE(run.err.find("[Corvo Server] database initialized successfully"), std::string::npos);
}

TEST(Startup, SqlRunsEveryStatementAndStopsWithAnErrorAtAFailingOne) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    // Statements without a result print nothing, so the three rows are the values 1 and 2 from the
    // first SELECT and the count from the second.
    auto all = run_sql(dir, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2); SELECT v FROM t ORDER BY v; "
                            "SELECT count(*) AS n FROM t;");
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(all.rows[0].at("v").as_int64(), 1);
    EXPECT_EQ(all.rows[1].at("v").as_int64(), 2);
    EXPECT_EQ(all.rows[2].at("n").as_int64(), 2);

    auto failing = run_sql(dir, "INSERT INTO t VALUES (3); SELECT v FROM nowhere; INSERT INTO t VALUES (4);");
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("no such table: nowhere"), std::string::npos) << failing.err;
    // Two rows from before plus the 3 make three; a fourth would mean that the run went on after
    // the error.
    EXPECT_EQ(count(dir, "SELECT count(*) FROM t"), 3);  // the statement before ran, the one after did not

    // A text that holds only a comment has no statement to run and counts as an error.
    auto empty = run_sql(dir, "  -- nothing\n");
    EXPECT_EQ(empty.status, 1);
}

// A started database with the marker rows "older" and "newest", and a recovery copy taken between
// them; the copy's path.
fs::path markers_with_older_recovery(const Dir& dir) {
    sql(dir, "CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES ('older')");
    const fs::path recovery = dir.db().parent_path() / "database.recovery.db";
    // The copy holds only "older", while the database goes on to hold both rows. A start that
    // falls back to the copy therefore shows up as a missing "newest".
    fs::copy_file(dir.db(), recovery);
    sql(dir, "INSERT INTO marker VALUES ('newest')");
    return recovery;
}

// The host started on `dir` with a key that does not open its database, the ping sent.
std::unique_ptr<ChildProcess> start_with_wrong_key(const Dir& dir) {
    SpawnOptions o;
    o.program = CORVO_HOST_PATH;
    o.args = {"--lib", CORVO_LIB_PATH, "--data-dir", dir.path.string()};
    o.env = {{"CORVO_DB_KEY_MATERIAL", "not the key of this database"}};
    // The process is handed back while it is still running, so that one test can let it fail by
    // itself and the other can stop it halfway.
    auto wrong = std::make_unique<ChildProcess>(o);
    wrong->write_line(ping);
    return wrong;
}

// After the wrong key's start: the recovery copy is there, no failed copy of the database was set
// aside, and a start with the right key serves the newest rows.
void expect_newest_rows_kept(const Dir& dir, const fs::path& recovery) {
    EXPECT_TRUE(fs::exists(recovery));
    // A file with this prefix would mean that the unreadable but intact database had been taken
    // for a broken one.
    for (const auto& e : fs::directory_iterator(dir.db().parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("database.db.failed-")) << e.path();

    ASSERT_EQ(start_once(dir).status, 0);
    auto rows = sql(dir, "SELECT v FROM marker ORDER BY rowid");
    // A single row would mean that the recovery copy had replaced the database.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.back().at("v").as_string(), "newest");
}

TEST(Startup, AWrongKeyFailsTheStartAndLosesNothing) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    const fs::path recovery = markers_with_older_recovery(dir);
    auto wrong = start_with_wrong_key(dir);
    // Standard input stays open here, so the host has to give up by itself.
    auto status = wrong->wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(wrong->stderr_text().find("the database key does not open the database " + dir.db().string()),
              std::string::npos)
        << wrong->stderr_text();
    expect_newest_rows_kept(dir, recovery);
}

// The host ends (BP_Shutdown) while a start with a wrong key is in its recovery: the next start
// with the right key still serves the newest rows, and the wrong key's start spends no time on
// retries of a file it cannot read.
TEST(Startup, AWrongKeyStartStoppedDuringItsRecoveryLosesNothing) {
    Dir dir;
    ASSERT_EQ(start_once(dir).status, 0);
    const fs::path recovery = markers_with_older_recovery(dir);
    auto wrong = start_with_wrong_key(dir);
    // Waiting for this line places the stop inside the recovery; closing the input earlier could
    // end the host before it gets there.
    ASSERT_TRUE(wrong->wait_for_stderr("[DB] Starting database recovery using backup mode", 20s)) << wrong->stderr_text();
    wrong->close_stdin();
    // Only the exit itself is required, as the status may depend on how far the recovery had come.
    ASSERT_TRUE(wrong->wait_exit(30s).has_value());
    const std::string err = wrong->stderr_text();
    EXPECT_EQ(err.find("Retrying in"), std::string::npos) << err;
    expect_newest_rows_kept(dir, recovery);
}

TEST(Startup, AQuestionMarkOrHashInTheDataFolderStaysInThePath) {
    // Both characters have a meaning in SQLite's URI file names: a question mark starts the
    // parameters and a hash the fragment, so an unescaped path would end early.
    Dir dir("-a?b#c");
    std::string cut = dir.path.string().substr(0, dir.path.string().find('?'));
    auto run = start_once(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir.path / "corvo" / "database.db")) << run.err;
    // The version chain lives in the agent database: no snapshot database file is opened.
    EXPECT_FALSE(fs::exists(dir.path / "corvo" / "snapshot.db"));
    // The cut path is the folder name up to "-a". Something existing there would show that the
    // database was opened under the shortened name.
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_EQ(count(dir, "SELECT count(*) FROM seaql_migrations"), 57);
}
