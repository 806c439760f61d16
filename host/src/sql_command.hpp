#pragma once

#include <span>

namespace corvo::host {

// corvo-host sql --data-dir DIR "SELECT ...": runs one statement on that data folder's agent
// database, opened with the library's own key settings, and prints each row as one JSON line.
int run_sql_command(std::span<char* const> args);

}  // namespace corvo::host
