#include "corvo/sandbox/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

TEST(RunCaptured, AProgramThatCannotStartIsAStartError) {
    auto run = run_captured({.program = "/nonexistent/program", .args = {}});
    EXPECT_EQ(run.start_error, ENOENT);
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(run.timed_out);
}

}  // namespace
