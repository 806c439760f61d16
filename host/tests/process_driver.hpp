#pragma once

// A child process driven through pipes, for tests that run a program and talk to it line by line.
//
//   corvo::test::ChildProcess child({.program = "/path/corvo-host", .args = {"--lib", lib}});
//   child.write_line(R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":[]})");
//   auto line = child.read_line(std::chrono::seconds(5));   // std::nullopt on time-out or end of output
//   child.close_stdin();
//   auto status = child.wait_exit(std::chrono::seconds(10)); // exit code, 128+N for signal N
//   std::string notes = child.stderr_text();
//
// Standard error is collected in the background for the whole life of the child, so a chatty
// child never blocks on it. The destructor kills (SIGKILL) and reaps a child that is still running.
// Errors of the driver itself (spawn failed) throw std::runtime_error; everything else reports
// through return values. One ChildProcess is meant to be used from one thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace corvo::test {

struct SpawnOptions {
    std::string program = {};                     // path of the executable
    std::vector<std::string> args = {};           // arguments after the program name
    std::map<std::string, std::string> env = {};  // set or replace these variables
    std::vector<std::string> unset_env = {};      // remove these variables from the inherited environment
    std::optional<std::string> working_dir = {};  // run there instead of the current folder
};

class ChildProcess {
public:
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes the text and a newline to the child's standard input; false when the pipe is closed.
    bool write_line(std::string_view line);
    // Closes the child's standard input (it sees end of file).
    void close_stdin();

    // The next line of standard output without its newline, or nullopt when none arrives within the
    // time-out or the output has ended (see stdout_closed).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines until one satisfies the predicate and returns it; the lines passed over are
    // appended to *skipped when given. nullopt when the time-out passes or the output ends first.
    std::optional<std::string> read_line_until(const std::function<bool(const std::string&)>& matches,
                                               std::chrono::milliseconds timeout,
                                               std::vector<std::string>* skipped = nullptr);
    // Reads everything left on standard output until it ends or the time-out passes.
    std::vector<std::string> read_remaining_lines(std::chrono::milliseconds timeout);
    bool stdout_closed() const { return stdout_eof_; }
    // Whether the pipe of the child's standard output is full but for less than 64 KB: a child
    // writing more waits for a reader. Nothing is read from it.
    bool stdout_pipe_full() const;
    // Waits until the standard output not read yet holds the text, even within a line still open
    // (a question awaiting its answer); nothing is taken from it. False after the time-out or the
    // output's end.
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);

    // Everything the child wrote to standard error so far (it is read in the background, so a note
    // may lag behind a line already read from standard output; use wait_for_stderr while the child
    // runs). Once wait_exit has returned a status it holds everything.
    std::string stderr_text() const;
    // Waits until standard error contains the text (at least `times` times); false after the time-out.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout, std::size_t times = 1) const;

    void send_signal(int signal);
    // Waits for the child to end: its exit code, or 128 + N when it was ended by signal N; nullopt
    // when it is still running after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    void collect_stderr();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_buffer_;
    bool stdout_eof_ = false;
    std::optional<int> exit_status_;

    mutable std::mutex stderr_mutex_;
    mutable std::condition_variable stderr_grew_;
    std::string stderr_text_;
    bool stderr_eof_ = false;
    std::thread stderr_reader_;
};

}  // namespace corvo::test
