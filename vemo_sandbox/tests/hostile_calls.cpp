// Makes the calls a sandboxed command must not get through and prints one line per call, the call's
// name and "ok" or its error:
//   hostile_calls keys SERIAL DESCRIPTION   read the key SERIAL, add a key DESCRIPTION-planted to the
//                                           user keyring, look DESCRIPTION up
//   hostile_calls userns                    a user namespace by unshare and by clone
//   hostile_calls io_uring                  an io_uring instance

#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void report(const char* call, long result) {
    std::printf("%s: %s\n", call, result < 0 ? std::strerror(errno) : "ok");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string_view how = argv[1];
    if (how == "keys" && argc == 4) {
        char payload[256];
        report("keyctl", ::syscall(SYS_keyctl, KEYCTL_READ, std::atol(argv[2]), payload, sizeof payload));
        std::string planted = std::string(argv[3]) + "-planted";
        report("add_key", ::syscall(SYS_add_key, "user", planted.c_str(), "x", 1, KEY_SPEC_USER_KEYRING));
        report("request_key", ::syscall(SYS_request_key, "user", argv[3], nullptr, 0));
        return 0;
    }
    if (how == "userns") {
        long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (pid == 0) ::_exit(0);
        if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        report("clone", pid);
        report("unshare", ::unshare(CLONE_NEWUSER));
        return 0;
    }
    if (how == "io_uring") {
        io_uring_params params{};
        long fd = ::syscall(SYS_io_uring_setup, 4, &params);
        report("io_uring_setup", fd);
        if (fd >= 0) ::close(static_cast<int>(fd));
        return 0;
    }
    return 64;
}
