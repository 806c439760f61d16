#pragma once
// The SQL log: executed statements with their timing, written only while switched on.

#include "infrastructure/dal/sqlite.hpp"

namespace corvo::telemetry {

void set_sql_logging(bool on);
bool sql_logging_enabled();

// One finished statement operation and the milliseconds it took (all attempts included).
void log_sql_statement(const dal::Statement& statement, double elapsed_ms);

}  // namespace corvo::telemetry
