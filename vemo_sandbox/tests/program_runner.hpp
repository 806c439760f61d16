/*
 * Helpers that read a file whole and run a child program to its end. run_program writes the input
 * to a file in a fresh temporary folder, forks, and in the child sets the environment and
 * redirects the three standard streams before execv. The parent waits first, then reads both
 * output files and removes the folder.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvo::vemo_sandbox::test {

// The whole file, or "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramResult {
    int status = -1;           // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program with extra (or, with nullopt, removed) environment variables and the given
// standard input; collects its output through files so that nothing can block.
inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::string& input = {}) {
    // mkdtemp fills in the X's in place, so it needs a writable string that outlives the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvo-run-XXXXXX").string();
    std::string dir = ::mkdtemp(pattern.data());
    std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the fork.
    std::ofstream(in_path) << input;

    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::dup2(::open(in_path.c_str(), O_RDONLY), 0);
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        // execv searches no PATH, so argv[0] must be a path; the pointers borrow argv's strings
        // and need the closing null.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ProgramResult result;
    // A status of 127 can also mean that execv failed.
    if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.signal = WTERMSIG(raw);
    }
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace corvo::vemo_sandbox::test
