/*
 * Writes finished SQL statements to the debug log with their parameters filled in, while a
 * process-wide switch guarded by a mutex is on. The resulting text is meant for reading and is not
 * executed.
 */
#include "infrastructure/telemetry/sql_log.hpp"

#include "corvo/base/log.hpp"

#include <mutex>

namespace corvo::telemetry {
namespace {

std::mutex flag_mutex;
bool flag = false;

std::string value_text(const dal::SqlValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "NULL";
            else if constexpr (std::is_same_v<T, std::string>) {
                std::string out = "'";
                // Quotes are doubled as in SQL literals: O'Neil is shown as 'O''Neil'.
                for (char c : x) out += c == '\'' ? std::string("''") : std::string(1, c);
                return out + "'";
            } else if constexpr (std::is_same_v<T, dal::Blob>) return "<blob " + std::to_string(x.size()) + " bytes>";
            else return fmt::format("{}", x);
        },
        v);
}

}  // namespace

void set_sql_logging(bool on) {
    std::lock_guard lock(flag_mutex);
    flag = on;
}

bool sql_logging_enabled() {
    std::lock_guard lock(flag_mutex);
    return flag;
}

void log_sql_statement(const dal::Statement& statement, double elapsed_ms) {
    if (!sql_logging_enabled()) return;
    std::string text;
    std::size_t next = 0;
    for (char c : statement.sql) {
        // Each question mark takes the next parameter in order. Once the parameters run out,
        // further marks stay as they are.
        if (c == '?' && next < statement.params.size()) text += value_text(statement.params[next++]);
        else text += c;
    }
    CORVO_LOG_DEBUG("[SQL] {} ({:.3f}ms)", text, elapsed_ms);
}

}  // namespace corvo::telemetry
