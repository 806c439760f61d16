#include "command_filter.hpp"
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

using seccomp::load;
using seccomp::native_arch;
using seccomp::ret;

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t no_clone3 = SECCOMP_RET_ERRNO | ENOSYS;

// The numbers of one system call table.
struct Table {
    std::uint32_t arch = 0;
    std::uint32_t ignored_bits = 0;  // x32 calls carry __X32_SYSCALL_BIT in the native table
    std::uint32_t clone = 0;
    std::uint32_t clone3 = 0;
    std::uint32_t unshare = 0;
    std::vector<std::uint32_t> refused;  // refused whatever their arguments
};

// Refuses the call when its first argument (flags, in its low word) has one of `bits`.
void refuse_flags(std::vector<sock_filter>& program, std::uint32_t nr, std::uint32_t bits) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
    program.push_back(load(offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    program.push_back(ret(refuse));
    program.push_back(ret(allow));
}

void add_table(std::vector<sock_filter>& program, const Table& table) {
    // Skips this table's block when the architecture differs; the block's size is known at the end.
    std::size_t arch_check = program.size();
    program.push_back(load(offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table.arch, 0, 0));
    std::size_t block = program.size();
    program.push_back(load(offsetof(seccomp_data, nr)));
    if (table.ignored_bits != 0) program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~table.ignored_bits));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table.clone3, 0, 1));
    program.push_back(ret(no_clone3));
    for (auto nr : table.refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        program.push_back(ret(refuse));
    }
    refuse_flags(program, table.clone, CLONE_UNTRACED | CLONE_NEWUSER);
    refuse_flags(program, table.unshare, CLONE_NEWUSER);
    program.push_back(ret(allow));
    program[arch_check + 1].jf = static_cast<std::uint8_t>(program.size() - block);
}

std::vector<sock_filter> program() {
    std::vector<sock_filter> p;
    add_table(p, {.arch = native_arch,
#if defined(__x86_64__)
                  .ignored_bits = 0x40000000,
#endif
                  .clone = SYS_clone,
                  .clone3 = SYS_clone3,
                  .unshare = SYS_unshare,
                  .refused = {SYS_add_key, SYS_keyctl, SYS_request_key, SYS_io_uring_setup, SYS_io_uring_enter,
                              SYS_io_uring_register}});
#if defined(__x86_64__)
    // The 32-bit table of int 0x80.
    add_table(p, {.arch = AUDIT_ARCH_I386,
                  .clone = 120,
                  .clone3 = 435,
                  .unshare = 310,
                  .refused = {286, 288, 287, 425, 426, 427}});
#endif
    p.push_back(ret(allow));
    return p;
}

}  // namespace

std::expected<int, std::string> command_call_filter() { return seccomp::program_descriptor(program()); }

}  // namespace corvo::vemo_sandbox::standin
