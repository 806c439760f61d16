// Writes to a path by a road other than the main thread's native calls:
//   other_writer thread|int80|own-filter PATH
// thread: opens PATH for writing from a second thread; int80: through the 32-bit call table;
// own-filter: after installing a seccomp filter of its own that hands every call to a tracer with
// made-up data.
// Prints the error of the refused open (or "written"), or "no 32-bit calls" where the kernel has none.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

int open_by_int80(const char* path) {
#if defined(__x86_64__)
    // The 32-bit table reads 32-bit pointers: the path goes below 4 GiB.
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return -ENOMEM;
    std::strncpy(static_cast<char*>(low), path, 4095);
    long result = 0;
    long nr = 5;  // open in the 32-bit table
    long flags = O_WRONLY | O_CREAT | O_TRUNC;
    long mode = 0644;
    asm volatile("int $0x80" : "=a"(result) : "a"(nr), "b"(low), "c"(flags), "d"(mode) : "memory");
    ::munmap(low, 4096);
    return static_cast<int>(result);
#else
    (void)path;
    return -ENOSYS;
#endif
}

bool install_own_filter() {
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | 0xfffe)};
    sock_fprog program{1, code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::string_view how = argv[1];
    int result = 0;
    if (how == "thread") {
        std::thread writer([&] {
            int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            result = fd < 0 ? -errno : fd;
        });
        writer.join();
    } else if (how == "own-filter") {
        if (!install_own_filter()) return 4;
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        result = fd < 0 ? -errno : fd;
    } else {
        result = open_by_int80(argv[2]);
        if (result == -ENOSYS) {
            std::printf("no 32-bit calls\n");
            return 0;
        }
    }
    if (result >= 0) {
        std::printf("written\n");
        return 0;
    }
    std::printf("%s\n", std::strerror(-result));
    return 3;
}
