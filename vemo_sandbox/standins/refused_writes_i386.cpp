/*
 * Supplies the numbers that i386_write_calls() matches with the call table, read from the 32-bit
 * header on x86-64 builds.
 */
#include "refused_writes.hpp"

#if defined(__x86_64__)
#include <asm/unistd_32.h>
#endif

namespace corvo::vemo_sandbox::standin {

std::vector<std::pair<std::string_view, std::uint32_t>> i386_call_numbers() {
#if defined(__x86_64__)
#define CORVO_CALL(name) {#name, __NR_##name},
    // Each name has to be spelled as in call_table(), or numbered() drops it. The calls of
    // newer_calls() are not listed, because numbered() adds them itself.
    return {
        CORVO_CALL(open) CORVO_CALL(openat) CORVO_CALL(openat2) CORVO_CALL(creat) CORVO_CALL(mkdir)
        CORVO_CALL(mkdirat) CORVO_CALL(mknod) CORVO_CALL(mknodat) CORVO_CALL(unlink) CORVO_CALL(unlinkat)
        CORVO_CALL(rmdir) CORVO_CALL(rename) CORVO_CALL(renameat) CORVO_CALL(renameat2) CORVO_CALL(link)
        CORVO_CALL(linkat) CORVO_CALL(symlink) CORVO_CALL(symlinkat) CORVO_CALL(chmod) CORVO_CALL(fchmodat)
        CORVO_CALL(fchmod) CORVO_CALL(chown) CORVO_CALL(lchown) CORVO_CALL(fchownat) CORVO_CALL(fchown)
        CORVO_CALL(chown32) CORVO_CALL(lchown32) CORVO_CALL(fchown32) CORVO_CALL(truncate) CORVO_CALL(truncate64)
        CORVO_CALL(ftruncate) CORVO_CALL(ftruncate64) CORVO_CALL(fallocate) CORVO_CALL(utime) CORVO_CALL(utimes)
        CORVO_CALL(utimensat) CORVO_CALL(utimensat_time64) CORVO_CALL(futimesat) CORVO_CALL(setxattr)
        CORVO_CALL(lsetxattr) CORVO_CALL(removexattr) CORVO_CALL(lremovexattr) CORVO_CALL(fsetxattr)
        CORVO_CALL(fremovexattr)
    };
#undef CORVO_CALL
#else
    // The empty list makes i386_write_calls() return nothing as well.
    return {};
#endif
}

}  // namespace corvo::vemo_sandbox::standin
