#pragma once
// The manager watchdog. The process that hosts the library lives under a manager process named by
// a pid text; once a listed manager process has exited, this process ends its own child processes
// and exits with status 0.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace corvo::bootstrap {

// The process ids of a pid text: entries separated by ",", each trimmed of white space, each an
// unsigned 32-bit decimal number with an optional leading "+". Empty and invalid entries are skipped.
std::vector<std::uint32_t> parse_manager_pids(std::string_view text);

// Whether the process `pid` still exists, as "kill -0" tells it: a process that exists but may not
// be signalled (EPERM) is alive; only a process the system does not know (ESRCH) has gone.
bool manager_alive(std::uint32_t pid);

// The content of the manager's pid file: KESTO_MANAGER_PID_FILE ("manager.pid" when unset) in the
// folder KESTO_MODULE_PID_DIR; nothing when that folder is not set or the file cannot be read.
std::optional<std::string> read_manager_pid_file();

// Sends SIGTERM to every descendant of `root` (children first found, then theirs); `root` itself
// is left alone. The error says why the process table could not be read.
std::expected<void, std::string> end_descendants(pid_t root);

// Watches the manager processes of a pid text on a thread of its own. The first check comes one
// interval after the start; from then on the thread sleeps until a listed process exits (it waits
// on the processes' pidfds). A listed process that has exited is reported to `on_exit` (the first
// such in the list); a text without a valid entry never reports. An empty pid text means the pid
// file (`read_manager_pid_file`), read again at every check, every interval (at least a second).
// Destroying the watchdog stops it.
class ManagerWatchdog {
public:
    using OnExit = std::function<void(std::uint32_t pid)>;

    ManagerWatchdog(std::string pid_text, std::chrono::seconds interval, OnExit on_exit);
    ~ManagerWatchdog();
    ManagerWatchdog(const ManagerWatchdog&) = delete;
    ManagerWatchdog& operator=(const ManagerWatchdog&) = delete;

private:
    void run();

    std::string pid_text_;
    std::chrono::seconds interval_;
    OnExit on_exit_;
    int stop_fd_ = -1;
    std::thread thread_;
};

// What the library does when its manager has exited: "[<local time>] Manager process <pid> exited,
// I will exit also." on standard error, its child processes ended, exit status 0.
[[noreturn]] void exit_after_manager(std::uint32_t pid);

}  // namespace corvo::bootstrap
