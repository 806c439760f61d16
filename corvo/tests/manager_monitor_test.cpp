/*
 * Drives the watchdog and its helpers against real processes: shells are spawned, killed or left
 * to end, and a future records which pid the watchdog reports. Waits for a report are bounded, so
 * a missing one fails instead of hanging, and silence is tested by letting a short wait time out.
 * When a child is reaped matters throughout, because an unreaped one still has a pid the system
 * knows.
 */
#include "bootstrap/manager_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace corvo::bootstrap;
using namespace std::chrono_literals;

namespace {

// Starts `sh -c script`; its standard output is read through *out when given.
pid_t spawn_shell(const std::string& script, int* out = nullptr) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        EXPECT_EQ(::pipe(fds), 0);
        // The child runs these in order: the write end must become standard output before both
        // original descriptors are closed. The parent closes its own write end below, or the
        // reader would not see the end of the stream.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        ::close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

// The exit status of the child, waiting at most `bound`.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
        int status = 0;
        // Success also reaps the child, so a second call for the same pid would run to the bound
        // and give nullopt.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The callback holds `this`, so the object must stay in place and outlive the watchdog. A promise
// takes one value: a second report would throw std::future_error.
struct Reported {
    std::promise<std::uint32_t> promise;
    std::future<std::uint32_t> future = promise.get_future();
    ManagerWatchdog::OnExit callback() {
        return [this](std::uint32_t pid) { promise.set_value(pid); };
    }
};

const std::string self = std::to_string(::getpid());

}  // namespace

TEST(ManagerMonitor, PidTextEntries) {
    struct Case {
        std::string text;
        std::vector<std::uint32_t> pids;
    } cases[] = {
        {"123", {123}},
        {" +7 ", {7}},
        {"1,2", {1, 2}},
        {" 1 , +2 ,, x ,-3, 4294967295, 4294967296", {1, 2, 4294967295u}},
        {"", {}},
        {"+", {}},
        {"++1", {}},
        {"1 2", {}},
        {"0x10, 1e3, 5", {5}},
    };
    // Entries are judged one by one, so a bad one drops out without losing its neighbours: in the
    // fourth row 4294967295 still fits 32 bits, 4294967296 does not, and "x" and "-3" are no
    // unsigned numbers. One leading plus is accepted, two are not.
    for (const auto& c : cases) EXPECT_EQ(parse_manager_pids(c.text), c.pids) << c.text;
}

// A process of the list that cannot be signalled (gone, or beyond any pid) is reported at the
// first check, the first such in the list.
TEST(ManagerMonitor, ReportsTheFirstListedProcessThatIsGone) {
    // 4294967295 turns into -1 as a 32-bit pid_t, and kill() takes -1 as every process it may
    // signal; the second row checks that such a value counts as gone all the same.
    struct Case {
        std::string text;
        std::uint32_t reported;
    } cases[] = {
        {"2147483647", 2147483647u},
        {"+4294967295", 4294967295u},
        {self + " , 2147483647", 2147483647u},
        {"2147483646,2147483647", 2147483646u},
    };
    for (const auto& c : cases) {
        Reported r;
        ManagerWatchdog watchdog(c.text, 0s, r.callback());
        ASSERT_EQ(r.future.wait_for(10s), std::future_status::ready) << c.text;
        EXPECT_EQ(r.future.get(), c.reported) << c.text;
    }
}

TEST(ManagerMonitor, WakesWhenALiveManagerExits) {
    pid_t manager = spawn_shell("exec sleep 60");
    Reported r;
    {
        ManagerWatchdog watchdog(" " + self + " , +" + std::to_string(manager) + " ,x,-5", 0s, r.callback());
        EXPECT_EQ(r.future.wait_for(300ms), std::future_status::timeout);  // both live
        ::kill(manager, SIGKILL);  // not reaped yet: the exit alone must count
        // A zombie still answers kill(pid, 0), so a check by signal alone would see the manager as
        // alive.
        ASSERT_EQ(r.future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r.future.get(), static_cast<std::uint32_t>(manager));
    }
    EXPECT_TRUE(wait_child(manager, 10s));
}

// Without a valid entry, or before the first interval has passed, nothing is reported, and
// destroying the watchdog stops it at once.
TEST(ManagerMonitor, QuietCasesStopWhenDestroyed) {
    struct Case {
        std::string text;
        std::chrono::seconds interval;
    } cases[] = {
        {"abc, ,-1, 1 2", 0s},
        {"2147483647", 3600s},
    };
    for (const auto& c : cases) {
        Reported r;
        {
            // In the second row the pid is gone but the first check is an hour away: leaving this
            // scope has to interrupt that wait, or the test would hang.
            ManagerWatchdog watchdog(c.text, c.interval, r.callback());
            EXPECT_EQ(r.future.wait_for(300ms), std::future_status::timeout) << c.text;
        }
        EXPECT_EQ(r.future.wait_for(0s), std::future_status::timeout) << c.text;
    }
}

namespace {

// A process tree in a process group of its own, killed whole when the test ends however it ends.
struct Tree {
    // -1 means nothing to clean up; the check in the destructor matters because killpg(0) would
    // hit the test's own group.
    pid_t root = -1;
    ~Tree() {
        if (root > 0) {
            ::killpg(root, SIGKILL);
            ::waitpid(root, nullptr, 0);
        }
    }
};

pid_t spawn_group(const std::string& script, int* out) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered by the child's own pid, which is what lets ~Tree() pass
    // `root` to killpg.
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "sh", &actions, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    *out = fds[0];
    return pid;
}

// Lines of a pipe until `count` were read or it ends.
std::vector<pid_t> read_pids(int fd, std::size_t count) {
    std::vector<pid_t> pids;
    std::string text;
    char buf[64];
    while (pids.size() < count) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one: "12\n3" yields 12 and keeps "3" for the
        // next read. Complete lines are all taken, so the result can exceed `count`.
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
            pids.push_back(std::stoi(text.substr(0, nl)));
            text.erase(0, nl + 1);
        }
    }
    return pids;
}

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself contain ')', so the last one counts; the state
    // letter is two places on, as in "12 (sh) Z".
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

TEST(ManagerMonitor, EndsTheWholeTreeButNotTheRoot) {
    int out = -1;
    Tree tree;
    tree.root = spawn_group("sleep 60 & echo $!; sh -c 'sleep 60 & echo $!; wait' & echo $!; wait", &out);
    // The pids are those of two sleeps and the inner shell, not of the root. Having all three
    // shows that the tree is complete before it is ended; their order may vary.
    auto pids = read_pids(out, 3);
    ::close(out);
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_TRUE(end_descendants(tree.root));
    auto status = wait_child(tree.root, 10s);
    ASSERT_TRUE(status) << "the shell still waits for its children";
    // wait_child has reaped the root, and its number may be given out again, so ~Tree() must not
    // kill by it.
    tree.root = -1;
    EXPECT_TRUE(WIFEXITED(*status)) << "the root was signalled";
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && !std::ranges::all_of(pids, gone);)
        std::this_thread::sleep_for(10ms);
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

// A process that exists but may not be signalled (EPERM) is alive; only one the system does not
// know has gone.
TEST(ManagerMonitor, LivenessFromKill) {
    EXPECT_TRUE(manager_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(manager_alive(2147483647u));
    EXPECT_FALSE(manager_alive(4294967295u));
    pid_t ended = spawn_shell("exit 0");
    ASSERT_TRUE(wait_child(ended, 10s));
    EXPECT_FALSE(manager_alive(static_cast<std::uint32_t>(ended)));

    // pid 1 seen by an unprivileged user: a child drops to "nobody" when this test runs as root
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes carry the result: 0 as expected, 1 manager_alive was wrong, 2 pid 1 gave no
        // EPERM, 3 the user could not be changed. _exit() ends the child without the test
        // program's cleanup or a second flush of its copied output.
        if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        errno = 0;
        bool eperm = ::kill(1, 0) != 0 && errno == EPERM;
        ::_exit(!eperm ? 2 : manager_alive(1) ? 0 : 1);
    }
    auto status = wait_child(child, 10s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    if (WEXITSTATUS(*status) == 2 || WEXITSTATUS(*status) == 3) GTEST_SKIP() << "pid 1 may be signalled here";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "EPERM was taken for a process that has gone";
}

TEST(ManagerMonitor, PidFileWhenThePidTextIsEmpty) {
    auto dir = std::filesystem::temp_directory_path() / ("manager-pid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Built before the watchdog, so destroyed after it: the directory and variable stay while the
    // watchdog may read them. The error_code overload reports a failed removal without throwing
    // from the destructor.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            ::unsetenv("KESTO_MODULE_PID_DIR");
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    ::setenv("KESTO_MODULE_PID_DIR", dir.c_str(), 1);
    ::unsetenv("KESTO_MANAGER_PID_FILE");
    EXPECT_EQ(read_manager_pid_file(), std::nullopt);

    pid_t ended = spawn_shell("exit 0");
    ASSERT_TRUE(wait_child(ended, 10s));
    Reported r;
    ManagerWatchdog watchdog("", 0s, r.callback());
    EXPECT_EQ(r.future.wait_for(1500ms), std::future_status::timeout) << "no pid file: nothing happens";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read back. The watchdog is already running and has to pick the file up late; the test's
    // own pid is alive, so the ended one is reported.
    std::ofstream(dir / "manager.pid") << " " << self << ", " << ended << "\n";
    EXPECT_EQ(read_manager_pid_file(), " " + self + ", " + std::to_string(ended) + "\n");
    ASSERT_EQ(r.future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.future.get(), static_cast<std::uint32_t>(ended));
}

TEST(ManagerMonitor, EpermManagerIsNeverReported) {
    if (::getuid() == 0) GTEST_SKIP() << "root may signal pid 1";
    Reported r;
    ManagerWatchdog watchdog("1", 0s, r.callback());
    EXPECT_EQ(r.future.wait_for(300ms), std::future_status::timeout);
}
