#pragma once
// The single commands that one shell command line would run, for judging a line command by command:
// the line is parsed with its shell's grammar (bash and zsh, PowerShell) or read by our own fish
// reader, walked by fixed rules per shell, each command's text cleaned, and commands that start
// another shell with -c unwrapped by extracting again from the inner line.

#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

enum class ShellKind { bash = 0, fish = 1, zsh = 2, powershell = 3 };

// The commands of `script` in script order; repeats kept, nothing for a line without commands. A fish
// line that the reader cannot read to its end gives nothing.
std::vector<std::string> extract_shell_cmds(std::string_view script, ShellKind shell);

// True for a non-blank fish line the reader cannot read to its end: nothing can be said of its commands,
// so it is never run without the user's word. Lines of the other shells always parse (with error nodes).
bool shell_line_unreadable(std::string_view script, ShellKind shell);

}  // namespace corvo::toolcall
