#pragma once
// The per-shell walks behind extract_shell_cmds and the text helpers they share.

#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall::shell_walk {

bool is_white(unsigned char c);
std::string_view trim(std::string_view text);
std::string_view first_word(std::string_view text);
// Lines trimmed, empty ones dropped, joined by one blank; `drop_comments` also drops lines starting "#".
std::string collapse_lines(std::string_view text, bool drop_comments);

// Appends `text` unless its first word names a function the script defines.
void list_command(std::vector<std::string>& out, const std::set<std::string, std::less<>>& functions,
                  std::string text);

std::vector<std::string> bash_commands(std::string_view script);
std::vector<std::string> powershell_commands(std::string_view script);
std::vector<std::string> fish_commands(std::string_view script);
bool fish_line_readable(std::string_view script);

}  // namespace corvo::toolcall::shell_walk
