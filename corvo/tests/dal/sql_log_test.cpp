#include "helpers.hpp"

#include "infrastructure/dal/sql_log.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvo::dal {
namespace {

using dal_test::TempDir;
using namespace std::chrono_literals;
using namespace std::chrono;

// Builds a configuration reader that gives a fixed answer, or a fixed error, and counts the calls
// when a counter is passed. The counter is shared, so the test sees calls made through the copy
// held by the log.
SqlLogConfigReader answering(std::expected<bool, std::string> answer, std::shared_ptr<int> asked = nullptr) {
    // The captures live in the closure and not in the coroutine frame, so the reader must outlive
    // the awaitable it returns.
    return [answer, asked](std::string key, milliseconds wait) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        EXPECT_EQ(key, "kesto.ai.agent.sql.log.enable");
        EXPECT_EQ(wait, 2000ms);
        if (asked) ++*asked;
        co_return answer;
    };
}

// Blocks until the coroutine has finished, so a record call that follows finds the collection
// already open. An exception from the coroutine is rethrown here.
void start(SqlLog& log, std::string chat) {
    boost::asio::co_spawn(base::task_runtime().executor(), log.start_collection(std::move(chat)), boost::asio::use_future)
        .get();
}

struct SqlLogTest : testing::Test {
    // 16:00 UTC on the leap day is midnight of 1 March at UTC+8. The log's clock reads this member
    // on each call, so a test moves time by assigning to it.
    WallClock::time_point now = WallClock::time_point(sys_days{2024y / 2 / 29} + 16h);
    SqlLog log{answering(true), [this] { return now; }};
};

TEST_F(SqlLogTest, OffOrUnknownRecordsNothingAndTheFlagIsAskedOnce) {
    auto asked = std::make_shared<int>(0);
    SqlLog off(answering(std::unexpected(std::string("no answer")), asked));
    // Recording before any chat has started does not ask for the flag, which stays unknown.
    off.record("SELECT 1", nullptr, 1);
    EXPECT_EQ(off.flag(), SqlLog::Flag::unknown);
    start(off, "c1");
    start(off, "c2");
    // The failed answer is remembered as off, so the second chat does not ask again.
    EXPECT_EQ(*asked, 1);
    EXPECT_EQ(off.flag(), SqlLog::Flag::off);
    off.record("SELECT 1", nullptr, 1);
    EXPECT_FALSE(off.finish_collection("c1"));

    // Without a reader, starting a chat still completes and logging stays off.
    SqlLog no_reader;
    start(no_reader, "c");
    EXPECT_FALSE(no_reader.enabled());
}

TEST_F(SqlLogTest, EachChatKeepsItsOwnCollection) {
    log.record("SELECT before", nullptr, 1);  // no chat yet
    start(log, "a");
    log.record("SELECT only_a", nullptr, 1);
    start(log, "b");  // does not discard what chat a gathered
    log.record("SELECT both", nullptr, 1);
    // Chat a holds only_a and both, and chat b will hold both and after_a: two statements each,
    // with one in common.
    auto a = log.finish_collection("a");
    ASSERT_TRUE(a);
    EXPECT_NE(a->find("Total Queries: 2 |"), std::string::npos) << *a;
    EXPECT_NE(a->find("SELECT only_a"), std::string::npos);
    log.record("SELECT after_a", nullptr, 1);
    auto b = log.finish_collection("b");
    ASSERT_TRUE(b);
    EXPECT_NE(b->find("Total Queries: 2 |"), std::string::npos) << *b;
    EXPECT_EQ(b->find("only_a"), std::string::npos);
    EXPECT_EQ(b->find("before"), std::string::npos);
    // Finishing removes the collection, so a second finish finds nothing.
    EXPECT_FALSE(log.finish_collection("b"));
    EXPECT_EQ(log.open_collections(), 0u);
    // Three chats more than the limit are started, so three collections have to be dropped to keep
    // the count at the limit.
    for (std::size_t i = 0; i < SqlLog::max_open_collections + 3; ++i) start(log, "chat" + std::to_string(i));
    EXPECT_EQ(log.open_collections(), SqlLog::max_open_collections);
    EXPECT_FALSE(log.finish_collection("chat0"));  // the oldest unfinished chat made room
}

TEST_F(SqlLogTest, BoundValuesAndKeysNeverReachTheReport) {
    std::vector<dal::SqlValue> params{std::string("user secret text"), std::int64_t{42}, std::monostate{}, 1.5,
                                      dal::Blob{1, 2}};
    // The first placeholder is replaced by a list of the types of all bound values, and later
    // placeholders stay as they are. Without a placeholder the text is unchanged.
    EXPECT_EQ(sql_text_for_log("SELECT * FROM t WHERE a = ? AND b = ?", &params),
              "SELECT * FROM t WHERE a = [<text>, <integer>, <null>, <real>, <blob>] AND b = ?");
    EXPECT_EQ(sql_text_for_log("SELECT 1", &params), "SELECT 1");
    // The whole statement is replaced, whatever the letter case, with a schema prefix, for the
    // rekey and hexkey forms, and for ATTACH with a KEY clause.
    for (const char* keyed : {"PRAGMA key = \"x'00ff'\"", "pragma main.rekey='abc'", "PRAGMA hexkey = '0a'",
                              "ATTACH DATABASE 'b.db' AS b KEY 'pass'"})
        EXPECT_EQ(sql_text_for_log(keyed, nullptr), "<a statement that carries a database key>") << keyed;
    EXPECT_EQ(sql_text_for_log("PRAGMA journal_mode", nullptr), "PRAGMA journal_mode");

    start(log, "c");
    log.record("INSERT INTO m VALUES (?)", &params, 12.5);
    log.record("PRAGMA key = \"x'abcdef'\"", nullptr, 0.1);
    auto report = log.finish_collection("c").value();
    EXPECT_EQ(report.find("user secret text"), std::string::npos);
    EXPECT_EQ(report.find("abcdef"), std::string::npos);
    EXPECT_NE(report.find("[12.500ms] [SLOW]\nINSERT INTO m VALUES ([<text>, <integer>, <null>, <real>, <blob>])"),
              std::string::npos)
        << report;
}

TEST_F(SqlLogTest, ReportLayout) {
    auto t0 = now;
    start(log, "c");
    // A statement's start is the clock at recording minus its duration: 250 - 12.5 = 237.5 ms,
    // shown as .237 because fractions are cut off, not rounded. The leading space puts " SELECT 2"
    // under OTHER, while lower-case select counts as SELECT. The total is 12.5 + 1 + 2.25 = 15.75
    // ms.
    now = t0 + 250ms;
    log.record("select 1", nullptr, 12.5);
    log.record(" SELECT 2", nullptr, 1.0);
    log.record("UPDATE t SET a = 1", nullptr, 2.25);
    auto report = log.finish_collection("c").value();
    EXPECT_EQ(report,
              "=== SQL Log ===\n"
              "Start Time: 2024-03-01 00:00:00.000\n"
              "End Time: 2024-03-01 00:00:00.250\n"
              "Elapsed: 250ms\n\n"
              "Total Queries: 3 | Total Duration: 15.750ms\n\n"
              "SELECT: 1 queries, 12.500ms total\n"
              "UPDATE: 1 queries, 2.250ms total\n"
              "OTHER: 1 queries, 1.000ms total\n"
              "\n"
              "[2024-03-01 00:00:00.237 -> 2024-03-01 00:00:00.250] [12.500ms] [SLOW]\nselect 1\n\n"
              "[2024-03-01 00:00:00.249 -> 2024-03-01 00:00:00.250] [1.000ms]\n SELECT 2\n\n"
              "[2024-03-01 00:00:00.247 -> 2024-03-01 00:00:00.250] [2.250ms]\nUPDATE t SET a = 1\n\n");
    EXPECT_NE(sql_log_report(t0, t0 + 2500ms, {}).find("Elapsed: 2.500s\n"), std::string::npos);
    // An end before the start gives no negative time but Unknown, as does a missing start.
    EXPECT_NE(sql_log_report(t0, t0 - 1ms, {}).find("Elapsed: Unknown\n"), std::string::npos);
    EXPECT_NE(sql_log_report(std::nullopt, t0, {}).find("Start Time: Unknown\n"), std::string::npos);
}

TEST(SqlLogTime, UtcPlusEight) {
    EXPECT_EQ(format_sql_log_time(WallClock::time_point{}), "1970-01-01 08:00:00.000");
    EXPECT_EQ(format_sql_log_time(WallClock::time_point(sys_days{2024y / 2 / 29} + 16h + 123ms)),
              "2024-03-01 00:00:00.123");
    // The last millisecond before midnight at UTC+8 must stay in the old day and year.
    EXPECT_EQ(format_sql_log_time(WallClock::time_point(sys_days{2023y / 12 / 31} + 15h + 59min + 59s + 999ms)),
              "2023-12-31 23:59:59.999");
}

TEST(SqlLogFiles, BothFilesHoldTheReport) {
    TempDir dir;
    auto paths = write_sql_log_report(dir.path.string(), "report text", WallClock::now());
    // The order matters to the checks below: the file with the sql_ prefix comes first, then
    // sql.log.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_TRUE(std::filesystem::path(paths[0]).filename().string().starts_with("sql_"));
    EXPECT_EQ(std::filesystem::path(paths[1]).filename(), "sql.log");
    for (const auto& p : paths) {
        std::ifstream in(p);
        std::ostringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), "report text");
        // The reports contain statement text, so other users must not have read permission on
        // either file.
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::others_read,
                  std::filesystem::perms::none);
    }
}

}  // namespace
}  // namespace corvo::dal
