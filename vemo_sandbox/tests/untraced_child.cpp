// Starts a child that a tracer cannot follow (CLONE_UNTRACED) and lets it write to a path:
//   untraced_child clone|clone3 PATH
// Prints "started" when the child ran, or the error of the refused start.

#include <linux/sched.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::string_view how = argv[1];
    long pid = -1;
    if (how == "clone") {
        pid = ::syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    } else {
        clone_args args{};
        args.flags = CLONE_UNTRACED;
        args.exit_signal = SIGCHLD;
        pid = ::syscall(SYS_clone3, &args, sizeof args);
    }
    if (pid < 0) {
        std::printf("%s: %s\n", argv[1], std::strerror(errno));
        return 3;
    }
    if (pid == 0) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
    std::printf("started\n");
    return 0;
}
