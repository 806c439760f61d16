#pragma once
// The SQL statement log: while the dynamic configuration switches it on, every statement the agent
// database executes between the start of a chat and its first answer token is recorded in that
// chat's own collection, and a report is written to the manager's log folder at the first token.
// Bound values are user content: the report shows only their kinds. A statement that carries a
// database key is recorded without its text.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::dal {

using WallClock = std::chrono::system_clock;

struct SqlLogRecord {
    std::string sql;
    WallClock::time_point start_time;
    WallClock::time_point end_time;
    double elapsed_ms = 0;
};

// Asks the dynamic configuration for a boolean key, waiting at most `wait`.
using SqlLogConfigReader =
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(std::string key, std::chrono::milliseconds wait)>;

inline constexpr std::string_view sql_log_enable_key = "kesto.ai.agent.sql.log.enable";

class SqlLog {
public:
    enum class Flag { unknown, off, on };
    static constexpr std::size_t max_open_collections = 16;
    static constexpr std::size_t max_records_per_collection = 10000;

    // No reader: the configuration cannot be asked, which switches the log off.
    explicit SqlLog(SqlLogConfigReader reader = nullptr, std::function<WallClock::time_point()> clock = WallClock::now);

    void set_config_reader(SqlLogConfigReader reader);
    // Settles the flag on first use, then opens an empty collection for the chat when it is on.
    boost::asio::awaitable<void> start_collection(std::string chat_id);
    // The same, settling the flag with `reader` (the request's own way to ask) rather than the
    // installed one.
    boost::asio::awaitable<void> start_collection(std::string chat_id, SqlLogConfigReader reader);
    bool enabled() const;
    Flag flag() const;
    // Appends the statement to every open collection.
    void record(std::string_view sql, const std::vector<SqlValue>* params, double elapsed_ms);
    // Closes the chat's collection and returns its report text (nothing when logging is off or the
    // chat has no open collection).
    std::optional<std::string> finish_collection(std::string_view chat_id);
    std::size_t open_collections() const;

private:
    struct Collection {
        WallClock::time_point start;
        std::uint64_t opened = 0;
        std::vector<SqlLogRecord> records;
    };
    std::function<WallClock::time_point()> clock_;
    mutable std::mutex flag_m_;
    Flag flag_ = Flag::unknown;
    SqlLogConfigReader reader_;
    mutable std::mutex records_m_;
    std::map<std::string, Collection, std::less<>> collections_;
    std::uint64_t opened_ = 0;
};

// The process-wide log and its operations.
SqlLog& sql_log();
boost::asio::awaitable<void> start_sql_log_collection(std::string chat_id);
boost::asio::awaitable<void> start_sql_log_collection(std::string chat_id, SqlLogConfigReader reader);
bool is_sql_log_enabled();
void record_sql_statement(const Statement& statement, double elapsed_ms);
// Writes the chat's report to "<KESTO_MANAGER_LOG_DIR>/sql/sql_<local time>.log" and "sql.log",
// on the blocking pool; nothing when there is no report.
void finish_sql_log_collection(std::string_view chat_id);

// The statement as recorded: the first "?" replaced by the kinds of the bound values; a statement
// that carries a database key replaced as a whole.
std::string sql_text_for_log(std::string_view sql, const std::vector<SqlValue>* params);
// "YYYY-MM-DD hh:mm:ss.mmm" in UTC+8.
std::string format_sql_log_time(WallClock::time_point t);
std::string sql_log_report(std::optional<WallClock::time_point> start, WallClock::time_point end,
                           const std::vector<SqlLogRecord>& records);
// Writes the report into `<log_dir>/sql/`; returns the two paths written (time-stamped first).
std::vector<std::string> write_sql_log_report(const std::string& log_dir, const std::string& report,
                                              WallClock::time_point now);

}  // namespace corvo::dal
