// A process that exits without the library's shutdown while the process-wide collector sends a
// batch ends cleanly: no runtime thread runs while its statics go.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// The probe's exit status, or -signal when a signal ended it.
int run_probe(const std::string& mode) {
    std::vector<char*> argv{const_cast<char*>(EXIT_FLUSH_PROBE)};
    if (!mode.empty()) argv.push_back(const_cast<char*>(mode.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, EXIT_FLUSH_PROBE, nullptr, nullptr, argv.data(), environ) != 0) return -1000;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1001;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(ExitWhileSending, AProcessThatReturnsFromMainWithABatchOnItsWayEndsCleanly) {
    // "": the collector's address is not set, and the first batch sets up the HTTP client while the
    // process exits (about one run in 60 crashed before the runtime halted at exit); "silent": a
    // collector that takes the batch and never answers.
    struct Case {
        std::string mode;
        int rounds;
    };
    for (const auto& [mode, rounds] : {Case{"", 200}, Case{"silent", 20}}) {
        for (int round = 0; round < rounds; ++round) {
            const int status = run_probe(mode);
            ASSERT_EQ(status, 0) << "mode '" << mode << "', round " << round;
        }
    }
}

}  // namespace
