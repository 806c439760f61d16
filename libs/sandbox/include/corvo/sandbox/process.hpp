#pragma once
// Starting child processes: the one spawner of the code base, so that no child inherits the
// library's own secrets. Blocking calls: run them on the blocking pool.

#include "corvo/sandbox/sandbox.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::sandbox {

struct SpawnRequest {
    std::string program;             // looked up through PATH
    std::vector<std::string> args;   // without the program name
    const ExecEnvironment* extra_env = nullptr;
    int stdout_fd = -1;              // -1: inherited
    bool stderr_to_null = false;
    int stderr_fd = -1;              // -1: inherited (or /dev/null with stderr_to_null)
    bool stdin_from_null = false;    // false: inherited
    std::optional<std::string> working_dir = {};  // the child starts there; unset: the caller's
};

// Starts a child with default signal handling and the caller's environment plus extra_env, less
// the library's own secrets (base::env::library_secrets).
// The error is an errno value (also when the working folder cannot be entered).
std::expected<pid_t, int> spawn(const SpawnRequest& request);

// Blocks until the child ends; the raw wait status, or an errno value.
std::expected<int, int> wait_child(pid_t pid);

// A child run to its end with both outputs captured.
struct CapturedRun {
    int start_error = 0;     // an errno value when no child was started
    std::string out, err;    // whole, as the child wrote them (`out` up to the cap, when one is given)
    bool timed_out = false;  // the deadline came first and the child was killed
    bool truncated = false;  // standard output reached the cap: the rest was dropped, the child killed
    int status = 0;          // the raw wait status (0 for a child reaped elsewhere)
};

// Where the capture of standard output stops: before the line that would take it past `bytes`
// (a line still unfinished counts with what has come of it), or once `lines` whole lines are kept.
struct OutputCap {
    std::size_t bytes = 0;
    std::size_t lines = 0;
};

// Starts the request's child with its standard output and error piped (the request's own settings
// for them are replaced) and reads both together until they end or the deadline passes, when the
// child is killed; then waits for it. With a cap, standard output keeps whole lines up to it, and a
// child that writes past it is killed.
CapturedRun run_captured(SpawnRequest request,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                         std::optional<OutputCap> cap = std::nullopt);

}  // namespace corvo::sandbox
