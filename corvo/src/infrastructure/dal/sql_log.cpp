/*
 * Collects the statements run while a chat's collection is open and turns them into a text report.
 * start_collection settles an on/off flag once and opens the collection, record adds each
 * statement to the open ones, and finish_collection takes the chat's collection out and formats
 * it. One mutex guards the flag and the reader, the other the collections and their counter; they
 * are not held together, nor across a co_await. The free functions apply this to one process-wide
 * SqlLog, and the report files are written in the background.
 */
#include "infrastructure/dal/sql_log.hpp"

#include "infrastructure/telemetry/background.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <limits>

namespace corvo::dal {
namespace {

namespace asio = boost::asio;

std::string upper_case(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The underscore belongs to the word, so "foreign_key_list" stays one word and is not mistaken for
// KEY.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every word of the text, upper-cased, quotes and punctuation dropped.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        // Upper-casing here lets callers compare with upper-case names only. The clear after the
        // move matters, since a moved-from string has no specified content.
        if (is_word_char(c)) cur += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Errs on the side of hiding: words inside literals and comments count too, so a harmless
// statement may lose its text in the log.
bool carries_database_key(std::string_view sql) {
    static constexpr std::array<std::string_view, 5> key_pragmas = {"KEY", "REKEY", "HEXKEY", "HEXREKEY", "TEXTKEY"};
    auto w = words(sql);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "PRAGMA") {
            // PRAGMA [schema.]name
            for (std::size_t k = i + 1; k < w.size() && k <= i + 2; ++k)
                for (auto p : key_pragmas)
                    if (w[k] == p) return true;
        }
        // In ATTACH the KEY clause follows a file name and a schema name of unknown word count, so
        // the whole rest is searched.
        if (w[i] == "ATTACH")
            for (std::size_t k = i + 1; k < w.size(); ++k)
                if (w[k] == "KEY") return true;
    }
    return false;
}

std::string_view value_kind(const SqlValue& v) {
    // The case numbers are the positions of the alternatives in SqlValue; reordering that variant
    // would silently mislabel values here.
    switch (v.index()) {
        case 0: return "<null>";
        case 1: return "<integer>";
        case 2: return "<real>";
        case 3: return "<text>";
        default: return "<blob>";
    }
}

// Looks only at the very start of the recorded text, so a WITH query or a statement whose text was
// withheld is counted under OTHER.
std::string kind_of(std::string_view sql) {
    std::string u = upper_case(sql);
    for (std::string_view k : {"SELECT", "UPDATE", "INSERT", "DELETE"})
        if (u.starts_with(k)) return std::string(k);
    return "OTHER";
}

std::string elapsed_text(std::optional<WallClock::time_point> start, WallClock::time_point end) {
    // Both times come from a wall clock, which can be set back between them; a negative span is
    // reported as unknown.
    if (!start || end < *start) return "Unknown";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *start).count();
    // 999 ms prints as "999ms", 1234 ms as "1.234s".
    if (ms <= 999) return fmt::format("{}ms", ms);
    double secs = std::chrono::duration<double>(end - *start).count();
    return fmt::format("{:.3f}s", secs);
}

void write_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string_view rest = text;
    // write may take only part of the text or be interrupted by a signal, so the loop goes on with
    // what is left. Any other failure ends it quietly, leaving a shorter file.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Uses the machine's time zone, unlike the times inside the report, which are fixed to UTC+8.
std::string local_stamp(WallClock::time_point t) {
    std::time_t tt = WallClock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

}  // namespace

std::string sql_text_for_log(std::string_view sql, const std::vector<SqlValue>* params) {
    // Comes before anything else so that no part of such a statement reaches the record.
    if (carries_database_key(sql)) return "<a statement that carries a database key>";
    std::string text(sql);
    if (!params) return text;
    // The kinds of all values go in place of the first mark and later marks stay: "a = ? AND b =
    // ?" with a text and an integer becomes "a = [<text>, <integer>] AND b = ?".
    auto at = text.find('?');
    if (at == std::string::npos) return text;
    std::string kinds = "[";
    for (std::size_t i = 0; i < params->size(); ++i) {
        if (i) kinds += ", ";
        kinds += value_kind((*params)[i]);
    }
    kinds += "]";
    text.replace(at, 1, kinds);
    return text;
}

std::string format_sql_log_time(WallClock::time_point t) {
    auto since = t.time_since_epoch();
    // floor rather than a truncating cast keeps the milliseconds between 0 and 999 for times
    // before 1970 too.
    auto secs_d = std::chrono::floor<std::chrono::seconds>(since);
    // 28800 seconds are eight hours, so the epoch itself prints as 1970-01-01 08:00:00.000.
    std::int64_t secs = secs_d.count() + 28800;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs_d).count();
    std::int64_t days = secs / 86400;
    std::int64_t day_secs = secs % 86400;
    if (day_secs < 0) day_secs += 86400, --days;
    int hour = static_cast<int>(day_secs / 3600), minute = static_cast<int>((day_secs % 3600) / 60),
        second = static_cast<int>(day_secs % 60);
    auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    // Whole years, then whole months, are taken off the day count until the rest fits. Day 396
    // loses 365 for 1970 and 31 for January, leaving 0, which prints as 1971-02-01.
    std::int64_t year = 1970;
    while (days >= (leap(year) ? 366 : 365)) days -= leap(year) ? 366 : 365, ++year;
    const int lengths[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && days >= lengths[month]) days -= lengths[month], ++month;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", year, month + 1, days + 1, hour, minute, second,
                       millis);
}

std::string sql_log_report(std::optional<WallClock::time_point> start, WallClock::time_point end,
                           const std::vector<SqlLogRecord>& records) {
    // Sets the order of the summary lines, which the alphabetical map would not give. It must hold
    // each name kind_of can return, or the per-kind lines would no longer add up to the total.
    static constexpr std::array<std::string_view, 5> kinds = {"SELECT", "INSERT", "UPDATE", "DELETE", "OTHER"};
    std::map<std::string, std::pair<std::size_t, double>, std::less<>> by_kind;
    double total = 0;
    for (const auto& r : records) {
        auto& k = by_kind[kind_of(r.sql)];
        ++k.first;
        k.second += r.elapsed_ms;
        total += r.elapsed_ms;
    }
    std::string out = "=== SQL Log ===\n";
    out += "Start Time: " + (start ? format_sql_log_time(*start) : std::string("Unknown")) + "\n";
    out += "End Time: " + format_sql_log_time(end) + "\n";
    out += "Elapsed: " + elapsed_text(start, end) + "\n\n";
    out += fmt::format("Total Queries: {} | Total Duration: {:.3f}ms\n\n", records.size(), total);
    for (auto k : kinds) {
        auto it = by_kind.find(k);
        if (it == by_kind.end()) continue;
        out += fmt::format("{}: {} queries, {:.3f}ms total\n", k, it->second.first, it->second.second);
    }
    out += "\n";
    for (const auto& r : records) {
        // Exactly 5 ms is not yet marked slow.
        out += fmt::format("[{} -> {}] [{:.3f}ms]{}\n{}\n\n", format_sql_log_time(r.start_time),
                           format_sql_log_time(r.end_time), r.elapsed_ms, r.elapsed_ms > 5.0 ? " [SLOW]" : "", r.sql);
    }
    return out;
}

std::vector<std::string> write_sql_log_report(const std::string& log_dir, const std::string& report,
                                              WallClock::time_point now) {
    std::filesystem::path dir = std::filesystem::path(log_dir) / "sql";
    std::error_code ec;
    // The error code keeps this from throwing. If the folder cannot be made, the opens in
    // write_file fail, nothing is written, and the paths are still returned.
    std::filesystem::create_directories(dir, ec);
    std::string stamped = (dir / ("sql_" + local_stamp(now) + ".log")).string();
    std::string fixed = (dir / "sql.log").string();
    CORVO_LOG_INFO("write SQL log to file {} {}", fixed, stamped);
    write_file(stamped, report);
    // The fixed name is overwritten by each report, so it holds the latest one, while the stamped
    // files add up.
    write_file(fixed, report);
    return {stamped, fixed};
}

SqlLog::SqlLog(SqlLogConfigReader reader, std::function<WallClock::time_point()> clock)
    : clock_(std::move(clock)), reader_(std::move(reader)) {}

void SqlLog::set_config_reader(SqlLogConfigReader reader) {
    std::lock_guard lock(flag_m_);
    reader_ = std::move(reader);
}

asio::awaitable<void> SqlLog::start_collection(std::string chat_id) {
    SqlLogConfigReader reader;
    {
        std::lock_guard lock(flag_m_);
        // Copied under the lock and called after it is released, so set_config_reader can swap the
        // reader while an answer is awaited.
        reader = reader_;
    }
    co_await start_collection(std::move(chat_id), std::move(reader));
}

asio::awaitable<void> SqlLog::start_collection(std::string chat_id, SqlLogConfigReader reader) {
    Flag flag;
    {
        std::lock_guard lock(flag_m_);
        flag = flag_;
    }
    if (flag == Flag::unknown) {
        // Stands as the answer when there is no reader, and so leads to the flag being off.
        std::expected<bool, std::string> answer = std::unexpected(std::string("the dynamic configuration is not available"));
        if (reader) answer = co_await reader(std::string(sql_log_enable_key), std::chrono::milliseconds(2000));
        if (answer) CORVO_LOG_INFO("SQL log enabled: {}", *answer);
        else CORVO_LOG_ERROR("Failed to fetch SQL log enable config: {}", answer.error());
        flag = answer && *answer ? Flag::on : Flag::off;
        std::lock_guard lock(flag_m_);
        // Several chats may ask at the same time while the flag is unknown. The first to store its
        // answer wins, and the others adopt it on the next line. Nothing sets the flag back to
        // unknown, so one failed request keeps the log off for the life of this object.
        if (flag_ == Flag::unknown) flag_ = flag;
        flag = flag_;
    }
    if (flag != Flag::on) co_return;
    std::lock_guard lock(records_m_);
    // A chat that already has a collection takes no new slot, so nothing is evicted for it; its
    // old records are replaced by an empty collection below.
    if (!collections_.contains(chat_id) && collections_.size() >= max_open_collections) {
        // A chat that never reached its first token: its collection goes first.
        auto oldest = collections_.begin();
        // The map is sorted by chat id, so age has to come from the opening number, which grows
        // with each start and, unlike the wall clock, cannot step back.
        for (auto it = collections_.begin(); it != collections_.end(); ++it)
            if (it->second.opened < oldest->second.opened) oldest = it;
        collections_.erase(oldest);
    }
    collections_[std::move(chat_id)] = Collection{clock_(), ++opened_, {}};
}

bool SqlLog::enabled() const { return flag() == Flag::on; }

SqlLog::Flag SqlLog::flag() const {
    std::lock_guard lock(flag_m_);
    return flag_;
}

void SqlLog::record(std::string_view sql, const std::vector<SqlValue>* params, double elapsed_ms) {
    if (!enabled()) return;
    std::lock_guard lock(records_m_);
    // Leaves before the text is scanned and copied, which would be wasted with no collection open.
    if (collections_.empty()) return;
    // The clock is read once the statement has finished, and the start is worked out backwards:
    // 1.5 ms gives a start 1500 microseconds earlier.
    auto end = clock_();
    double micros = elapsed_ms * 1000.0;
    std::uint64_t us = 0;
    // Converting a double that does not fit the integer type is undefined, so large values are
    // capped before the cast. Negative values and NaN fail both tests and leave 0.
    if (micros >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) us = std::numeric_limits<std::uint64_t>::max();
    else if (micros > 0) us = static_cast<std::uint64_t>(micros);
    auto span = std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(us, std::numeric_limits<std::int64_t>::max())));
    SqlLogRecord r{sql_text_for_log(sql, params), end - std::chrono::duration_cast<WallClock::duration>(span), end, elapsed_ms};
    // A statement does not say which chat it served, so chats open at the same time each get it. A
    // full collection keeps its earliest records and drops later ones.
    for (auto& [id, c] : collections_)
        if (c.records.size() < max_records_per_collection) c.records.push_back(r);
}

std::optional<std::string> SqlLog::finish_collection(std::string_view chat_id) {
    if (!enabled()) return std::nullopt;
    Collection c;
    {
        std::lock_guard lock(records_m_);
        auto it = collections_.find(chat_id);
        if (it == collections_.end()) return std::nullopt;
        // Taken out under the lock and formatted after it, so a long report does not hold up
        // statements being recorded. As the entry is erased, a second call for the same chat
        // returns nothing.
        c = std::move(it->second);
        collections_.erase(it);
    }
    return sql_log_report(c.start, clock_(), c.records);
}

std::size_t SqlLog::open_collections() const {
    std::lock_guard lock(records_m_);
    return collections_.size();
}

SqlLog& sql_log() {
    // Never deleted, so no destructor runs at process exit while another thread may still be
    // recording.
    static auto* log = new SqlLog();
    return *log;
}

asio::awaitable<void> start_sql_log_collection(std::string chat_id) { co_await sql_log().start_collection(std::move(chat_id)); }

asio::awaitable<void> start_sql_log_collection(std::string chat_id, SqlLogConfigReader reader) {
    co_await sql_log().start_collection(std::move(chat_id), std::move(reader));
}

bool is_sql_log_enabled() { return sql_log().enabled(); }

void record_sql_statement(const Statement& statement, double elapsed_ms) {
    sql_log().record(statement.sql, &statement.params, elapsed_ms);
}

void finish_sql_log_collection(std::string_view chat_id) {
    // Closes the collection before the folder is checked, so it does not stay open when there is
    // nowhere to write.
    auto report = sql_log().finish_collection(chat_id);
    if (!report) return;
    auto dir = base::read_env_var(base::env::manager_log_dir);
    if (!dir || dir->empty()) {
        CORVO_LOG_ERROR("KESTO_MANAGER_LOG_DIR is empty");
        return;
    }
    // The folder and text are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    telemetry::spawn_background([](std::string d, std::string text) -> asio::awaitable<void> {
        auto write = [d = std::move(d), text = std::move(text)] {
            return write_sql_log_report(d, text, WallClock::now());
        };
        (void)co_await base::run_blocking(std::move(write));
    }(std::move(*dir), std::move(*report)));
}

}  // namespace corvo::dal
