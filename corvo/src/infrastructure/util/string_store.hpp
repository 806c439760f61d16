#pragma once
// The built-in texts of the library, addressed by key: prompt templates ("prompt_template_..."),
// tool texts ("toolcall_...") and built-in lists. Keys are fixed by the program, never taken from
// input; the texts live in builtin_strings.inc.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::util {

// The stored text, or nothing for a key the store lacks.
std::optional<std::string_view> find_builtin_string(std::string_view key);

// Every key the store holds, sorted.
std::vector<std::string_view> builtin_string_keys();

// The text under `key` as an owned copy, invalid UTF-8 replaced by U+FFFD. A missing key is a
// defect of the build: it throws std::logic_error "Failed to get data from magic pool <key>".
std::string get_string(std::string_view key);

// The lines of the trimmed text, one member each (a carriage return before a line feed is not part
// of the line); blank lines inside count as the empty member.
std::set<std::string> line_set(std::string_view text);

// The commands a plan may not run: the lines of "plan_commands_blacklist", built once.
const std::set<std::string>& plan_command_deny_list();

}  // namespace corvo::util
