#pragma once
// What the stand-ins' seccomp programs share: the native audit architecture and the two statements
// every program is built of.

#include <cstdint>
#include <expected>
#include <linux/audit.h>
#include <linux/filter.h>
#include <string>
#include <vector>

namespace corvo::vemo_sandbox::standin::seccomp {

#if defined(__x86_64__)
inline constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this target"
#endif

// Loads the word at `offset` of the call's `seccomp_data`.
inline sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
// Ends the program with `action`.
inline sock_filter ret(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// A descriptor holding the compiled program, for bubblewrap's --add-seccomp-fd: it reads from the
// start and is closed on exec.
std::expected<int, std::string> program_descriptor(const std::vector<sock_filter>& program);

}  // namespace corvo::vemo_sandbox::standin::seccomp
