#include "bootstrap/manager_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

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
    for (const auto& c : cases) EXPECT_EQ(parse_manager_pids(c.text), c.pids) << c.text;
}

// A process of the list that cannot be signalled (gone, or beyond any pid) is reported at the
// first check, the first such in the list.
TEST(ManagerMonitor, ReportsTheFirstListedProcessThatIsGone) {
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
            ManagerWatchdog watchdog(c.text, c.interval, r.callback());
            EXPECT_EQ(r.future.wait_for(300ms), std::future_status::timeout) << c.text;
        }
        EXPECT_EQ(r.future.wait_for(0s), std::future_status::timeout) << c.text;
    }
}

TEST(ManagerMonitor, EndsTheDescendantsButNotTheRoot) {
    int out = -1;
    pid_t shell = spawn_shell("sleep 60 & (sleep 60 & wait) & echo started; wait", &out);
    char buf[16] = {};
    ASSERT_GT(::read(out, buf, sizeof buf), 0);
    ::close(out);
    ASSERT_TRUE(end_descendants(shell));
    auto status = wait_child(shell, 10s);
    ASSERT_TRUE(status) << "the shell still waits for its children";
    EXPECT_TRUE(WIFEXITED(*status)) << "the root was signalled";
}
