#pragma once
// What the two halves of the request-path benchmark share: the child processes they drive
// (corvo-host, the pipe echo), the data folder, the ping lines and the table of figures.

#include "figure_table.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ipc_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::string_view ping_params =
    R"({"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"10001","scope":"s"},"client_info":{"connect_session_id":"c"}})";

std::string ping_line(std::uint64_t id);

// ---- child processes ----

// A child with its standard input and output on pipes; its standard error is discarded.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
                return entry.starts_with(kv.first + "=");
            });
            if (!replaced) env_text.emplace_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
        }
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        close_input();
        if (pid_ > 0) {
            // Waits up to 10 s for the child to end on its own, woken by its pidfd.
            if (!reaped_) {
                int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
                if (fd >= 0) {
                    pollfd p{fd, POLLIN, 0};
                    ::poll(&p, 1, 10000);
                    ::close(fd);
                }
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
            }
            if (!reaped_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(in_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n', start_); end != std::string::npos) {
                std::string line = buffer_.substr(start_, end - start_);
                start_ = end + 1;
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::size_t start_ = 0;
};


// A data folder for corvo-host, removed at the end of the run.
class DataDir {
public:
    DataDir() {
        std::string pattern = (fs::temp_directory_path() / "corvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~DataDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

DataDir& data_dir();

// host_only: corvo-host with the test plug-in, which answers "echo" inside the host's own call:
// what the host alone adds to the road. quiet_host: corvo-host with the library's log level at
// warn, so a ping writes none of its info lines.
enum Road { pipe_echo = 0, corvo_host = 1, host_only = 2, quiet_host = 3 };

std::unique_ptr<Child> start(Road road);
// corvo-host started as the IDE starts it: the IDE tells its privacy mode (on) before anything
// else, so the pings measure their own road and not the monitoring events a session sends until
// the IDE has told it. Null when the host did not answer. Other roads as start().
std::unique_ptr<Child> start_as_ide(Road road);
bool round_trip(Child& child, std::uint64_t id, Road road = corvo_host);

// The process's resident size in KiB: now, and the peak so far.
std::uint64_t rss_kib(pid_t pid);
std::uint64_t peak_rss_kib(pid_t pid);

// The CPU time every thread of the process has had so far, in nanoseconds.
std::uint64_t cpu_ns(pid_t pid);

// The rows the program prints after the benchmarks, besides its own.
std::vector<bench_table::Figure>& figures();

}  // namespace ipc_bench
