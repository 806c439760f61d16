// A process that exits without the library's shutdown while the process-wide collector sends a
// batch ends cleanly: no runtime thread runs while its statics go.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Starts the probe; its pid, or -1 when it could not start.
pid_t start_probe(const std::string& mode) {
    std::vector<char*> argv{const_cast<char*>(EXIT_FLUSH_PROBE)};
    if (!mode.empty()) argv.push_back(const_cast<char*>(mode.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, EXIT_FLUSH_PROBE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// A started probe's exit status, or -signal when a signal ended it.
int status_of(pid_t pid) {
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
        // A few probes at a time: the rounds end sooner (a sanitized probe takes most of a second)
        // and the exits race a loaded machine too.
        constexpr int at_once = 8;
        for (int round = 0; round < rounds; round += at_once) {
            std::vector<pid_t> probes;
            for (int i = round; i < std::min(rounds, round + at_once); ++i) probes.push_back(start_probe(mode));
            for (std::size_t i = 0; i < probes.size(); ++i) {
                if (probes[i] <= 0) {
                    ADD_FAILURE() << "the probe did not start: mode '" << mode << "'";
                    continue;
                }
                EXPECT_EQ(status_of(probes[i]), 0) << "mode '" << mode << "', round " << round + static_cast<int>(i);
            }
        }
    }
}

}  // namespace
