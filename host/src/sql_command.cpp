/*
 * Runs SQL text on the agent database and prints the rows as JSON lines. The steps depend on each
 * other: the arguments give folder and text, the file must exist, and the connection gets its key
 * before the statements run. Wrong arguments return 2, later failures 1, each with a message on
 * standard error.
 */
#include "sql_command.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"

#include <boost/json.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace corvo::host {

namespace bj = boost::json;

namespace {

bj::value to_json(const dal::SqlValue& v) {
    return std::visit(
        [](const auto& x) -> bj::value {
            using T = std::decay_t<decltype(x)>;
            // NULL becomes JSON null, and integers, doubles and text keep their kind; what remains
            // is written as hexadecimal text.
            if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<T, std::int64_t>) return bj::value(x);
            else if constexpr (std::is_same_v<T, double>) return bj::value(x);
            else if constexpr (std::is_same_v<T, std::string>) return bj::value(x);
            else return bj::value(base::to_hex(x));
        },
        v);
}

int usage() {
    std::fputs("usage: corvo-host sql --data-dir DIR \"SQL\"\n", stderr);
    return 2;
}

}  // namespace

int run_sql_command(std::span<char* const> args) {
    std::optional<std::string> data_dir;
    std::optional<std::string> sql;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--data-dir" && i + 1 < args.size()) data_dir = args[++i];
        else if (a.starts_with("--data-dir=")) data_dir = std::string(a.substr(11));
        else if (!sql) sql = std::string(a);
        else return usage();
    }
    if (!data_dir || !sql) return usage();
    auto path = std::filesystem::path(*data_dir) / "corvo" / "database.db";
    if (!std::filesystem::exists(path)) {
        fmt::print(stderr, "corvo-host: no agent database at {}\n", path.string());
        return 1;
    }
    auto conn = dal::Connection::open(path.string(), false);
    if (!conn) {
        fmt::print(stderr, "corvo-host: {}\n", conn.error().display());
        return 1;
    }
    if (auto r = conn->apply_key(dal::derive_db_key(dal::database_key_material())); !r) {
        fmt::print(stderr, "corvo-host: {}\n", r.error().display());
        return 1;
    }
    // Every statement runs, in order; each row of each is one line of JSON.
    auto print_row = [](const dal::Row& row) {
        bj::object o;
        // Columns are keyed by name, so of two with the same name the last one stays: SELECT 1 AS
        // a, 2 AS a prints {"a":2}.
        for (std::size_t i = 0; i < row.columns->size(); ++i) o[(*row.columns)[i]] = to_json(row.values[i]);
        std::string line = corvo::json::to_text(o);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    };
    auto ran = conn->run_statements(*sql, print_row);
    // Flushed before the result is checked, so rows already printed go out ahead of an error
    // message.
    std::fflush(stdout);
    if (!ran) {
        fmt::print(stderr, "corvo-host: {}\n", ran.error().display());
        return 1;
    }
    if (*ran == 0) {
        fmt::print(stderr, "corvo-host: no SQL statement given\n");
        return 1;
    }
    return 0;
}

}  // namespace corvo::host
