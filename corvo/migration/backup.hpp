#pragma once
// The copy of the database file that is taken before a rollback can lose data.

#include "infrastructure/dal/sqlite.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvo::migration {

// Whether executing this down text can drop tables or columns or remove or change rows.
bool down_sql_loses_data(std::string_view down_sql);

// Copies the connection's main database file (and a non-empty write-ahead log) beside it as
// "<db>.rollback-<version>-<UTC time>.bak", mode 0600. The path of the copy; the empty text when
// the database has no file (in memory).
std::expected<std::string, std::string> copy_database_aside(dal::Connection& conn, std::string_view version);

}  // namespace corvo::migration
