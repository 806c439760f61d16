#pragma once
// One statement value bound in place, not copied: it must outlive the statement's use.

#include "infrastructure/dal/sqlite.hpp"

struct sqlite3_stmt;

namespace corvo::dal {

// SQLite's result code of binding `value` to the parameter `index` (counted from 1).
int bind_value(sqlite3_stmt* s, int index, const SqlValue& value);

}  // namespace corvo::dal
