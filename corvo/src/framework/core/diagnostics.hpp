#pragma once
// A report on a type-erased value whose type was not the one expected: it names the value when its
// type is one of a fixed list of common types, for the developer who reads the log.

#include <any>
#include <string>

namespace corvo::framework::core {

// The report's lines, each ending with a line feed, closed by a line of 30 '=' and an empty line.
std::string describe_any_value_text(const std::any& value);

// Writes the report to the log, one line at a time; never fails.
void describe_any_value(const std::any& value);

}  // namespace corvo::framework::core
