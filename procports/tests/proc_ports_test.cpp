/*
 * Tests the enum texts, the address conversion and the walk over the process tree. The text and
 * address tests work on fixed values, while the tree tests run against the live /proc of the test
 * process. The last one forks helpers with awkward names, learns their pids through a pipe and
 * kills them once the tree has been read.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "proc_ports.hpp"

namespace procports {
namespace {

TEST(Texts, EveryValueAndOutOfRange) {
    const char* expected[] = {"TCP_STATE_CLOSED",     "TCP_STATE_LISTEN",     "TCP_STATE_SYN_SENT",
                              "TCP_STATE_SYN_RCVD",   "TCP_STATE_ESTABLISHED", "TCP_STATE_FIN_WAIT1",
                              "TCP_STATE_FIN_WAIT2",  "TCP_STATE_CLOSE_WAIT", "TCP_STATE_CLOSING",
                              "TCP_STATE_LAST_ACK",   "TCP_STATE_TIME_WAIT",  "TCP_STATE_DELETE_TCB",
                              "TCP_STATE_RESERVED",   "UDP",                  "UNKNOWN"};
    // Goes through the numeric values rather than the enum names, so a reordering of either the
    // enum or the text table shows up.
    for (int i = 0; i < 15; ++i) EXPECT_STREQ(PortStatusToString(static_cast<PortStatus>(i)), expected[i]);
    EXPECT_STREQ(PortStatusToString(static_cast<PortStatus>(15)), "UNKNOWN");
    EXPECT_STREQ(PortStatusToString(static_cast<PortStatus>(-1)), "UNKNOWN");

    EXPECT_STREQ(NetFamilyToString(NetFamily::V4), "v4");
    EXPECT_STREQ(NetFamilyToString(NetFamily::V6), "v6");
    EXPECT_STREQ(NetFamilyToString(static_cast<NetFamily>(7)), "unknown");
    EXPECT_STREQ(NetProtocolToString(NetProtocol::Tcp), "tcp");
    EXPECT_STREQ(NetProtocolToString(NetProtocol::Udp), "udp");
    EXPECT_STREQ(NetProtocolToString(static_cast<NetProtocol>(7)), "unknown");

    PortInfo fresh;
    EXPECT_EQ(fresh.status, PortStatus::Unknown);
    EXPECT_EQ(fresh.family, NetFamily::Unknown);
    EXPECT_EQ(fresh.protocol, NetProtocol::Unknown);
}

TEST(FillAddress, Families) {
    NetworkAddress out;
    in_addr v4{};
    inet_pton(AF_INET, "10.1.2.3", &v4);
    FillAddress(out, AF_INET, &v4, htons(8080));
    EXPECT_EQ(out.ip, "10.1.2.3");
    EXPECT_EQ(out.port, 8080);

    in6_addr v6{};
    inet_pton(AF_INET6, "fe80::1:2", &v6);
    FillAddress(out, AF_INET6, &v6, htons(443));
    EXPECT_EQ(out.ip, "fe80::1:2");
    EXPECT_EQ(out.port, 443);

    // The struct still holds the IPv6 text from above, so this also shows that an unsupported
    // family clears the old address while still setting the port.
    FillAddress(out, AF_UNIX, &v6, htons(7));
    EXPECT_EQ(out.ip, "");
    EXPECT_EQ(out.port, 7);
}

TEST(ProcessTree, StartsWithThePidAndRefusesPidZero) {
    auto self = static_cast<std::int32_t>(::getpid());
    auto tree = GetProcessTreePids(self);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front(), self);
    EXPECT_TRUE(GetProcessTreePids(0).empty());
    EXPECT_TRUE(GetProcessTreePids(-5).empty());
    EXPECT_TRUE(GetProcessPorts(0).empty());
}

// A process whose name holds a line feed: one that names itself so is still found under its
// parent, and one that writes a parent's pid after it in its name is not taken for that parent's child.
TEST(ProcessTree, NamesWithLineFeedsNeitherHideNorMoveAProcess) {
    auto self = static_cast<std::int32_t>(::getpid());
    // Both helpers inherit the write end and report their pids through it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Names itself, says its pid and waits to be killed.
    auto named = [&](const std::string& name) {
        ::prctl(PR_SET_NAME, name.c_str());
        // Written only after the rename, so once the test has read a pid, that process already
        // carries its new name in /proc.
        std::int32_t pid = ::getpid();
        (void)!::write(ready[1], &pid, sizeof pid);
        for (;;) ::pause();
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) named("a\nb");
    // Not this process's descendant: its parent ends at once and leaves it to another.
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // Linux keeps 15 bytes of a process name. The 5 fixed characters, a pid of up to 7 digits
        // and the line feed make 13, so the forged parent field survives whole.
        if (::fork() == 0) named("x) S " + std::to_string(self) + "\n");
        ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    // The middle process has been reaped by now, so its child already has a different parent when
    // the tree is read.
    std::int32_t pids[2] = {0, 0};
    // Each read blocks until a helper has written. Writes this small are atomic on a pipe, so the
    // two pids cannot mix.
    ASSERT_EQ(::read(ready[0], &pids[0], sizeof pids[0]), static_cast<ssize_t>(sizeof pids[0]));
    ASSERT_EQ(::read(ready[0], &pids[1], sizeof pids[1]), static_cast<ssize_t>(sizeof pids[1]));
    // The helpers may report in either order; the pid that is not the direct child belongs to the
    // stray.
    std::int32_t stray = pids[0] == child ? pids[1] : pids[0];

    auto tree = GetProcessTreePids(self);
    EXPECT_NE(std::find(tree.begin(), tree.end(), child), tree.end());
    EXPECT_EQ(std::find(tree.begin(), tree.end(), stray), tree.end());

    ::kill(child, SIGKILL);
    ::kill(stray, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace procports
