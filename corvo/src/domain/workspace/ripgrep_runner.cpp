#include "domain/workspace/ripgrep_runner.hpp"
#include "domain/workspace/ripgrep_records.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/sandbox/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvo::workspace {

const std::string& ripgrep_executable() {
    static const std::string path = [] {
        auto rg = base::read_env_bytes(base::env::rg_path);
        std::string chosen = rg && !rg->empty() ? *rg : std::string("/usr/bin/rg");
        if (::access(chosen.c_str(), X_OK) == 0) CORVO_LOG_INFO("Ripgrep initialized at: {}", chosen);
        else CORVO_LOG_WARN("Ripgrep Failed to initialize at: {}", chosen);
        return chosen;
    }();
    return path;
}

bool ripgrep_initialized() { return ::access(ripgrep_executable().c_str(), X_OK) == 0; }

std::vector<RipgrepFileMatch> ripgrep_match_lines(std::string_view output, std::size_t max_matches) {
    std::vector<RipgrepFileMatch> out;
    std::size_t pos = 0;
    while (pos < output.size() && out.size() < max_matches) {
        auto end = output.find('\n', pos);
        auto line = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? output.size() : end + 1;
        auto record = json::from_text<RipgrepOutput>(line);
        if (!record || record->type != "match") continue;
        out.push_back({record->data.line_number == 0 ? 1 : record->data.line_number, std::move(record->data.lines.text)});
    }
    return out;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The line feeds in `buffer`.
std::size_t whole_lines(std::string_view buffer) {
    std::size_t n = 0;
    for (char c : buffer) n += c == '\n';
    return n;
}

}  // namespace

std::expected<std::vector<RipgrepFileMatch>, std::string> ripgrep_search_file(const std::string& file_path,
                                                                              const std::string& query,
                                                                              RipgrepFileSearch limits) {
    if (!ripgrep_initialized()) return std::unexpected(std::string("Ripgrep not initialized"));
    if (file_path.empty()) return std::unexpected(std::string("File path is required"));
    std::vector<std::string> args = {"--json", "--ignore-case", "--no-config", "--max-filesize", "200K",
                                     "--regexp", query,    file_path};
    std::string listed;
    for (const auto& a : args) listed += (listed.empty() ? "\"" : ", \"") + a + "\"";
    CORVO_LOG_INFO("Ripgrep file command arguments: [{}]", listed);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    Fd read_end{fds[0]};
    auto started = sandbox::spawn({.program = ripgrep_executable(),
                                   .args = args,
                                   .stdout_fd = fds[1],
                                   .stderr_to_null = true,
                                   .stdin_from_null = true});
    ::close(fds[1]);
    if (!started) return std::unexpected(std::string(std::strerror(started.error())));

    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    std::string output;
    bool timed_out = false;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{read_end.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto before = output.size();
        output.append(buffer, static_cast<std::size_t>(n));
        // Each "match" record is one line; stop reading once enough whole lines hold matches.
        if (whole_lines(std::string_view(output).substr(before)) > 0 &&
            ripgrep_match_lines(output, limits.max_matches).size() >= limits.max_matches)
            break;
    }
    ::kill(*started, SIGKILL);
    (void)sandbox::wait_child(*started);
    if (timed_out) return std::unexpected(std::string("Search operation timed out"));
    return ripgrep_match_lines(output, limits.max_matches);
}

}  // namespace corvo::workspace
