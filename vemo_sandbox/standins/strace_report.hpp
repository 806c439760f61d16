#pragma once

#include "profile_parser.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::vemo_sandbox::standin {

// A write the kernel refused as a write to a read-only place.
struct RefusedWrite {
    double time = 0;
    int pid = 0;
    std::string operation;  // file-write-create, file-write-unlink, ...
    std::string path;
};

// The calls to trace (strace's -e trace=): every call that can write to a path or descriptor, and
// those that show the working folder and the forks.
std::string traced_calls();

// Reads one per-process output file of `strace -ttt -y`, keeping the refused writes whose path the
// profile denies or that aimed at a kernel interface.
std::vector<RefusedWrite> refused_writes(std::string_view trace, int pid, const Profile& profile);

// The text of the kernel's denial message for a refused write. The path is escaped (backslash,
// control characters), so that one message stays one line of the report whatever the path holds.
std::string denial_event_message(int pid, std::string_view operation, std::string_view path,
                                 std::string_view message);

// The signal that ended the traced process, from its "+++ killed by SIG... +++" line.
std::optional<int> killing_signal(std::string_view trace);

// The signal that ended the child a process reaped, from its wait4 line for that child's pid:
// "wait4(-1, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], 0, NULL) = 2".
std::optional<int> reaped_signal(std::string_view trace, int child);

// Lexical normalisation of an absolute path ("." and ".." and repeated slashes removed).
std::string normalize_path(std::string_view path);

}  // namespace corvo::vemo_sandbox::standin
