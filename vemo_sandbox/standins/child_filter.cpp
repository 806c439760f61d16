#include "child_filter.hpp"
#include "seccomp_program.hpp"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <vector>

namespace corvo::vemo_sandbox::standin {

namespace {

using seccomp::native_arch;

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse_untraced = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t no_clone3 = SECCOMP_RET_ERRNO | ENOSYS;

using seccomp::load;
using seccomp::ret;

// The checks of one system call table: clone and clone3 by their numbers in it.
void add_table(std::vector<sock_filter>& program, std::uint32_t arch, std::vector<std::uint32_t> clone_numbers,
               std::vector<std::uint32_t> clone3_numbers) {
    // Skips this table's block when the architecture differs; the block's size is known at the end.
    std::size_t arch_check = program.size();
    program.push_back(load(offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 0));
    std::size_t block = program.size();
    program.push_back(load(offsetof(seccomp_data, nr)));
    for (auto nr : clone3_numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        program.push_back(ret(no_clone3));
    }
    for (auto nr : clone_numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
        // The flags are the first argument; CLONE_UNTRACED sits in its low word.
        program.push_back(load(offsetof(seccomp_data, args[0])));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_UNTRACED, 0, 1));
        program.push_back(ret(refuse_untraced));
        program.push_back(ret(allow));
    }
    program.push_back(ret(allow));
    program[arch_check + 1].jf = static_cast<std::uint8_t>(program.size() - block);
}

std::vector<sock_filter> program() {
    std::vector<sock_filter> p;
#if defined(__x86_64__)
    constexpr std::uint32_t x32 = 0x40000000;  // __X32_SYSCALL_BIT
    add_table(p, native_arch, {SYS_clone, x32 | SYS_clone}, {SYS_clone3, x32 | SYS_clone3});
    add_table(p, AUDIT_ARCH_I386, {120}, {435});  // the 32-bit table of int 0x80
#else
    add_table(p, native_arch, {SYS_clone}, {SYS_clone3});
#endif
    p.push_back(ret(allow));
    return p;
}

}  // namespace

std::expected<int, std::string> traced_children_filter() { return seccomp::program_descriptor(program()); }

}  // namespace corvo::vemo_sandbox::standin
