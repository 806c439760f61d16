// The timing report of a turn: once per turn at the first token, again on a plain report, nothing
// without a trace or a timing record, and the SQL log report of the chat written beside it.
#include "domain/chat/chat_timing_report.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/telemetry/sql_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void run(asio::awaitable<void> work) {
    asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

void run_in(const base::Span& span, asio::awaitable<void> work) { run(base::in_trace(span, std::move(work))); }

struct Sent {
    std::vector<telemetry::TimingRecord> records;
};

TimingEventsSend recorder(Sent* sent) {
    return [sent](telemetry::TimingRecord record) -> asio::awaitable<void> {
        sent->records.push_back(std::move(record));
        co_return;
    };
}

asio::awaitable<void> reports(FirstTokenTimingFlag* flag, std::vector<bool> first_token, TimingEventsSend send) {
    for (bool first : first_token) {
        auto report = send_timing_events(*flag, first, send);
        co_await std::move(report);
    }
}

TEST(ChatTimingReport, FirstTokenReportRunsOncePerTurn) {
    base::Span span("chat");
    telemetry::start_timing_events(span.trace_id(), telemetry::TimingKind::chat);
    telemetry::record_timing_event(span.trace_id(), telemetry::TimingKind::chat, "rs_01_chat_begin");
    Sent sent;
    FirstTokenTimingFlag flag;

    run_in(span, reports(&flag, {true, true}, recorder(&sent)));
    ASSERT_EQ(sent.records.size(), 1u);
    EXPECT_TRUE(sent.records[0].events.contains("rs_01_chat_begin"));
    EXPECT_TRUE(flag.is_set());

    // The done event reports again; the record stays in the table.
    run_in(span, reports(&flag, {false, true}, recorder(&sent)));
    EXPECT_EQ(sent.records.size(), 2u);

    // The next turn's initial notification clears the flag.
    flag.clear();
    run_in(span, reports(&flag, {true}, recorder(&sent)));
    EXPECT_EQ(sent.records.size(), 3u);
    telemetry::remove_timing_events(span.trace_id(), telemetry::TimingKind::chat);
}

TEST(ChatTimingReport, NothingWithoutATraceOrARecord) {
    Sent sent;
    FirstTokenTimingFlag flag;
    run(reports(&flag, {false}, recorder(&sent)));
    base::Span span("chat");
    run_in(span, reports(&flag, {false}, recorder(&sent)));
    EXPECT_TRUE(sent.records.empty());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ChatTimingReport, WritesTheChatsSqlReportAfterTheEvent) {
    const fs::path dir = fs::temp_directory_path() / ("corvo-sql-report-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("KESTO_MANAGER_LOG_DIR", dir.c_str(), 1);
    telemetry::sql_log().set_config_reader([](std::string, std::chrono::milliseconds)
                                               -> asio::awaitable<std::expected<bool, std::string>> { co_return true; });

    // A chat whose trace has no timing record: its collection stays open, no report.
    base::Span silent("chat");
    run(telemetry::start_sql_log_collection(silent.trace_id()));
    Sent sent;
    FirstTokenTimingFlag silent_flag;
    run_in(silent, reports(&silent_flag, {true}, recorder(&sent)));
    EXPECT_TRUE(sent.records.empty());

    base::Span span("chat");
    telemetry::start_timing_events(span.trace_id(), telemetry::TimingKind::chat);
    run(telemetry::start_sql_log_collection(span.trace_id()));
    telemetry::sql_log().record("select 1", nullptr, 2.5);
    telemetry::sql_log().record("Insert into t values (?)", nullptr, 7.0);
    FirstTokenTimingFlag flag;
    run_in(span, reports(&flag, {true}, recorder(&sent)));
    ASSERT_EQ(sent.records.size(), 1u);

    const fs::path report = dir / "sql" / "sql.log";
    for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(report));
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text = read_file(report);
        if (text.find("[SLOW]") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(text.find("Total Queries: 2 | Total Duration: 9.500ms"), std::string::npos) << text;
    EXPECT_NE(text.find("SELECT: 1 queries, 2.500ms total\nINSERT: 1 queries, 7.000ms total\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[7.000ms] [SLOW]\nInsert into t values"), std::string::npos) << text;

    // The silent chat's collection is still open; this one's was taken by the report.
    EXPECT_EQ(telemetry::sql_log().open_collections(), 1u);
    telemetry::finish_sql_log_collection("unused");
    telemetry::sql_log().finish_collection(silent.trace_id());
    telemetry::remove_timing_events(span.trace_id(), telemetry::TimingKind::chat);
    telemetry::sql_log().set_config_reader(nullptr);
    ::unsetenv("KESTO_MANAGER_LOG_DIR");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvo::chat
