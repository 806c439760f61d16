#pragma once

#include <cstdint>
#include <string>

namespace corvo::bootstrap {

// True while the manager process lives: the pid text is a process id, or the path of a file
// holding one.
bool manager_alive(const std::string& pid_text);

// Checks every `interval_seconds` and ends the process once the manager has gone. Never returns.
[[noreturn]] void run_manager_monitor(std::string pid_text, std::uint64_t interval_seconds);

}  // namespace corvo::bootstrap
