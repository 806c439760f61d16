#pragma once
// Where the launcher vemo-sandbox lives, as the IDE last reported it: one guarded process-wide
// setting (the last writer wins) instead of the process environment, which threads must not
// change while others read it. Every child the back end starts gets it as VEMO_SANDBOX_CLI_PATH
// in its own environment.

#include <optional>
#include <string>

namespace corvo::sandbox {

void set_sandbox_cli_path(std::string path);
std::optional<std::string> sandbox_cli_path();

// The folder of the Linux stand-ins of the macOS programs the back end runs, beside a launcher
// installed in `cli_dir` ("<cli_dir>/../libexec/vemo-sandbox"); nothing when it does not exist.
std::optional<std::string> stand_in_dir_of(const std::string& cli_dir);

}  // namespace corvo::sandbox
