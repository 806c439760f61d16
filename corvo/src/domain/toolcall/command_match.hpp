#pragma once
// Matching command lines against command lists (red list, deny list) and the command names a
// red list speaks of.

#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

// The hit texts of the entries of `list` that hit `script`, in list order; nothing when no entry hits.
std::optional<std::vector<std::string>> validate_js_regex(std::string_view script, const std::vector<std::string>& list,
                                                          ShellKind shell);

// The command names that the red list's entries name, in entry order (repeats kept).
std::vector<std::string> extract_red_list_command_names(const std::vector<std::string>& red_list);

// ASCII letters lowered; other bytes kept.
std::string lower_ascii(std::string_view text);

}  // namespace corvo::toolcall
