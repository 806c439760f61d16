#pragma once
// The command names a red list speaks of. Command lines are matched against lists by
// `match_command_rules` (command_rules.hpp).

#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

// The command names that the red list's entries name, in entry order (repeats kept).
std::vector<std::string> extract_red_list_command_names(const std::vector<std::string>& red_list);

// ASCII letters lowered; other bytes kept.
std::string lower_ascii(std::string_view text);

}  // namespace corvo::toolcall
