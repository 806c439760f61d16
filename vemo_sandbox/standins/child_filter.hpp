#pragma once

#include <expected>
#include <string>

namespace corvo::vemo_sandbox::standin {

// A descriptor holding a compiled seccomp program (for bubblewrap's --seccomp) that keeps every
// child of the command within the tracer's reach: clone with CLONE_UNTRACED fails with EPERM, and
// clone3, whose flags a filter cannot read, fails with ENOSYS so that the C library falls back to
// clone. The descriptor reads from the start and is closed on exec.
std::expected<int, std::string> traced_children_filter();

}  // namespace corvo::vemo_sandbox::standin
