#pragma once
// Matching a command line against command rules (allow and deny lists): a rule is a
// JavaScript-style regular expression (/pattern/flags) or a plain command word or phrase.

#include "domain/toolcall/command_match.hpp"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::toolcall {

// The single commands of the line (the one command splitter), empty and repeated ones dropped.
std::vector<std::string> split_command_line(std::string_view command, ShellKind shell);

// (hit, the text of each rule that hit, in rule order); (false, nothing) when none hit.
std::pair<bool, std::optional<std::vector<std::string>>> match_command_rules(std::string_view command,
                                                                             const std::vector<std::string>& rules,
                                                                             ShellKind shell);

// The patterns compiled once per process: a regular-expression rule, and the leading literal and
// leading alternation group of a search pattern.
const RE2& regex_rule_pattern();
const RE2& leading_literal_pattern();
const RE2& leading_group_pattern();

// `expression` compiled once per process (a bounded cache shared by every matcher); null when it
// does not compile.
std::shared_ptr<const RE2> compiled_regex(const std::string& expression);

// Unicode lower case of the letters this matcher meets (Latin, Greek, Cyrillic).
std::string unicode_lower(std::string_view text);

}  // namespace corvo::toolcall
