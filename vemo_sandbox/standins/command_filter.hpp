#pragma once

#include <expected>
#include <string>

namespace corvo::vemo_sandbox::standin {

// A descriptor holding a compiled seccomp program (for bubblewrap's --add-seccomp-fd) that refuses
// the calls a sandboxed command must not make:
// - a child out of the tracer's reach: clone with CLONE_UNTRACED fails with EPERM, and clone3, whose
//   flags a filter cannot read, fails with ENOSYS so that the C library falls back to clone;
// - a user namespace (clone or unshare with CLONE_NEWUSER): EPERM;
// - the kernel keyrings, which the host's processes of the same user share (add_key, keyctl,
//   request_key): EPERM;
// - io_uring, whose writes never pass through the traced calls (io_uring_setup, _enter, _register):
//   EPERM.
// The descriptor reads from the start and is closed on exec.
std::expected<int, std::string> command_call_filter();

}  // namespace corvo::vemo_sandbox::standin
