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

// Reads one per-process output file of `strace -ttt -y -Z`, keeping the refused writes whose path
// the profile denies.
std::vector<RefusedWrite> refused_writes(std::string_view trace, int pid, const Profile& profile);

// The signal that ended the traced process, from its "+++ killed by SIG... +++" line.
std::optional<int> killing_signal(std::string_view trace);

// Lexical normalisation of an absolute path ("." and ".." and repeated slashes removed).
std::string normalize_path(std::string_view path);

}  // namespace corvo::vemo_sandbox::standin
