#include "corvo/sandbox/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>

namespace {

using corvo::sandbox::run_captured;
using Clock = std::chrono::steady_clock;

// More than a pipe holds on each stream, written turn by turn: a reader that drained one stream to
// its end before the other would leave the child blocked on the other.
TEST(RunCaptured, ReadsBothStreamsWholeWhileTheChildWritesThem) {
    const char* script =
        "i=0; while [ $i -lt 300 ]; do printf '%0500d\\n' $i; printf '%0500d\\n' $i >&2; i=$((i+1)); done; exit 3";
    auto run = run_captured({.program = "sh", .args = {"-c", script}, .stdin_from_null = true},
                            Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(run.start_error, 0);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out.size(), 300u * 501u);
    EXPECT_EQ(run.err, run.out);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
}

TEST(RunCaptured, TheDeadlineKillsTheChildAndKeepsWhatItWrote) {
    const auto started = Clock::now();
    auto run = run_captured({.program = "sh", .args = {"-c", "echo begun; exec sleep 30"}, .stdin_from_null = true},
                            Clock::now() + std::chrono::milliseconds(300));
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.out, "begun\n");
    EXPECT_TRUE(WIFSIGNALED(run.status));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

// A child that writes without end is stopped at the cap: whole lines up to it, then killed (by the
// kill, not by the broken pipe of its output). A line that never ends counts with what has come of it.
TEST(RunCaptured, StandardOutputStopsAtTheCapAndTheChildIsKilled) {
    using corvo::sandbox::OutputCap;
    struct Case {
        const char* script;
        OutputCap cap;
        std::string out;
        bool truncated;
    };
    const Case cases[] = {
        {"yes line", {1000, 10}, std::string(10 * 5, ' '), true},                  // the line cap
        {"yes abcdefghi", {35, 100}, std::string(30, ' '), true},                   // the byte cap, at a line end
        {"while :; do printf x; done", {1000, 10}, "", true},                       // one endless line
        {"printf 'a\\nb\\n'; exit 2", {1000, 10}, "a\nb\n", false},              // under the cap: whole
        {"printf 'a\\nb\\n'; exit 2", {4, 2}, "a\nb\n", false},                  // exactly at it
    };
    for (const auto& c : cases) {
        const auto started = Clock::now();
        auto run = run_captured({.program = "sh", .args = {"-c", c.script}, .stdin_from_null = true},
                                Clock::now() + std::chrono::seconds(60), c.cap);
        EXPECT_FALSE(run.timed_out) << c.script;
        EXPECT_EQ(run.truncated, c.truncated) << c.script;
        EXPECT_EQ(run.out.size(), c.out.size()) << c.script;
        if (c.out.find(' ') == std::string::npos) {
            EXPECT_EQ(run.out, c.out) << c.script;
        }
        if (c.truncated) {
            EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << c.script;
            EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << c.script;
        } else {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << c.script;
        }
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << c.script;
    }
}

TEST(RunCaptured, AProgramThatCannotStartIsAStartError) {
    auto run = run_captured({.program = "/nonexistent/program", .args = {}});
    EXPECT_EQ(run.start_error, ENOENT);
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(run.timed_out);
}

}  // namespace
