// The SQL log of a chat: the switch settled once by the first chat's own request, and the chat's
// report written when its turn reports, keyed by the trace id.
#include "domain/chat/chat_sql_log.hpp"

#include "corvo/base/runtime.hpp"
#include "infrastructure/dal/sql_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <expected>
#include <string>

namespace corvo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void run_for_log(asio::awaitable<void> work) {
    asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ChatSqlLog, ReportOfTheChatWrittenWhenItsTurnReports) {
    const fs::path dir = fs::temp_directory_path() / ("corvo-sql-report-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("KESTO_MANAGER_LOG_DIR", dir.c_str(), 1);
    dal::sql_log().set_config_reader([](std::string, std::chrono::milliseconds)
                                               -> asio::awaitable<std::expected<bool, std::string>> { co_return true; });

    run_for_log(dal::start_sql_log_collection("trace-silent"));
    run_for_log(dal::start_sql_log_collection("trace-1"));
    dal::sql_log().record("select 1", nullptr, 2.5);
    dal::sql_log().record("Insert into t values (?)", nullptr, 7.0);
    chat_sql_log_report("trace-1")();

    const fs::path report = dir / "sql" / "sql.log";
    std::string text;
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(report)) text = read_file(report);
        if (text.find("[SLOW]") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(text.find("Total Queries: 2 | Total Duration: 9.500ms"), std::string::npos) << text;
    EXPECT_NE(text.find("SELECT: 1 queries, 2.500ms total\nINSERT: 1 queries, 7.000ms total\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[7.000ms] [SLOW]\nInsert into t values"), std::string::npos) << text;

    // The other chat's collection is still open; a second report of the same chat finds nothing.
    EXPECT_EQ(dal::sql_log().open_collections(), 1u);
    chat_sql_log_report("trace-1")();
    EXPECT_EQ(dal::sql_log().open_collections(), 1u);

    dal::sql_log().finish_collection("trace-silent");
    dal::sql_log().set_config_reader(nullptr);
    ::unsetenv("KESTO_MANAGER_LOG_DIR");
    fs::remove_all(dir);
}

TEST(SqlLogSwitch, SettledOnceByTheFirstChatsOwnReader) {
    int asked = 0;
    auto answering = [&asked](std::expected<bool, std::string> answer) -> dal::SqlLogConfigReader {
        return [&asked, answer](std::string key, std::chrono::milliseconds wait)
                   -> asio::awaitable<std::expected<bool, std::string>> {
            ++asked;
            EXPECT_EQ(key, "kesto.ai.agent.sql.log.enable");
            EXPECT_EQ(wait, std::chrono::milliseconds(2000));
            co_return answer;
        };
    };
    {
        // The installed reader says on, the chat's own reader fails: the chat's wins, logging is off.
        dal::SqlLog log(answering(true));
        run_for_log(log.start_collection("c1", answering(std::unexpected(std::string("no ide")))));
        EXPECT_EQ(log.flag(), dal::SqlLog::Flag::off);
        EXPECT_EQ(log.open_collections(), 0u);
        run_for_log(log.start_collection("c2", answering(true)));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(log.open_collections(), 0u);
    }
    {
        dal::SqlLog log;
        run_for_log(log.start_collection("c1", answering(true)));
        run_for_log(log.start_collection("c2"));
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(log.open_collections(), 2u);
    }
}

}  // namespace
}  // namespace corvo::chat
