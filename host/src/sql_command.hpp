#pragma once

#include <span>

namespace corvo::host {

// corvo-host sql --data-dir DIR "SQL": runs every statement of the text, in order, on that data
// folder's agent database, opened with the library's own key settings, and prints each row of each
// as one JSON line. Exits 1 at the first statement that fails (after the rows before it) and when
// the text holds no statement.
int run_sql_command(std::span<char* const> args);

}  // namespace corvo::host
