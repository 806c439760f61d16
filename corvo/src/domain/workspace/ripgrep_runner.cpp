/*
 * Starts the `rg` executable as a child process for two kinds of search and turns the outcome into
 * a value or an error text. Both coroutines first ask `is_initialized`, then hand a job that owns
 * its inputs to `run_blocking`. The one-file search reads JSON lines from a pipe and decodes them
 * with `read_match_line` until it has enough, while the capped run leaves reading and limits to
 * `sandbox::run_captured`. A shared runner is built on first use from the environment.
 */
#include "domain/workspace/ripgrep_runner.hpp"
#include "domain/workspace/ripgrep_records.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/sandbox/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvo::workspace {

namespace {

namespace fs = std::filesystem;

// The `error_code` overload does not throw on a failed lookup, for example below a folder that may
// not be entered; such a path counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Closes the pipe's read end on whichever return `search_file` takes; a negative value means there
// is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The blocking body of the file search.
std::expected<std::vector<RegexLineMatch>, std::string> search_file(const std::string& program,
                                                                    const std::vector<std::string>& args,
                                                                    const std::string& file_path,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::size_t match_limit) {
    int fds[2];
    // Close-on-exec keeps these ends out of other children started at the same time; a stray copy
    // of the write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    Fd read_end{fds[0]};
    auto started = sandbox::spawn(
        {.program = program, .args = args, .stdout_fd = fds[1], .stderr_to_null = true, .stdin_from_null = true});
    ::close(fds[1]);
    // The parent's write end is closed before this check, so a failed start releases it too. Left
    // open, it would keep `read` from reporting end of file after the child exits.
    if (!started) return std::unexpected(std::string(std::strerror(started.error())));

    // The time limit runs from here, after the start, so waiting for a blocking thread does not
    // use it up.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<RegexLineMatch> matches;
    std::string pending;
    bool timed_out = false, done = false;
    // Takes the whole lines of `pending` (and, at the end, what is left); true once enough matched.
    auto take_lines = [&](bool at_end) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = pending.find('\n', start);
            // Without a line break the rest waits for more bytes, unless the output has ended:
            // then a non-empty rest is taken as the last line.
            if (end == std::string::npos && !(at_end && start < pending.size())) break;
            // Checked before decoding: with a limit of 2 and three whole matching lines pending,
            // two are stored and the third ends the search undecoded.
            if (matches.size() >= match_limit) return true;
            // `stop` lies past the line break, so the break stays in the text that is decoded.
            const std::size_t stop = end == std::string::npos ? pending.size() : end + 1;
            if (auto match = read_match_line(std::string_view(pending).substr(start, stop - start), file_path))
                matches.push_back(std::move(*match));
            start = stop;
        }
        // Only the unfinished line is kept for the next read: after "a\nbc" was taken, "bc"
        // remains and the next bytes are appended to it.
        pending.erase(0, start);
        // Bytes left over once the limit is reached show that more output exists, so reading can
        // stop; with none left the loop reads on and may still meet a normal end.
        return matches.size() >= match_limit && !pending.empty();
    };
    char buffer[65536];
    while (!done) {
        // The cast drops fractions, so 0.6 ms left counts as 0 and ends the search as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{read_end.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // An expired or interrupted poll goes back to the deadline check above, which alone
        // decides on the timeout.
        if (ready <= 0) continue;
        const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            take_lines(true);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        done = take_lines(false);
    }
    // The child is not left behind: a search that has what it needs, or ran out of time, ends it.
    ::kill(*started, SIGKILL);
    (void)sandbox::wait_child(*started);
    // On a timeout the matches gathered so far are dropped and the caller gets only the error.
    if (timed_out) return std::unexpected(std::string("Search operation timed out"));
    return matches;
}

}  // namespace

RipgrepRunner::RipgrepRunner(fs::path executable) : executable_(std::move(executable)) {
    std::lock_guard lock(mutex_);
    initialized_ = path_exists(executable_);
}

// `initialized_` is set only in the constructor, so an executable that appears later does not make
// this runner usable, while one that vanishes makes it unavailable until it is back.
bool RipgrepRunner::is_initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_ && path_exists(executable_);
}

const RipgrepRunner& ripgrep_runner() {
    struct Logged {
        RipgrepRunner runner;
        explicit Logged(fs::path path) : runner(std::move(path)) {
            const std::string shown = json::debug_quoted(runner.executable_path().string());
            if (runner.is_initialized()) CORVO_LOG_INFO("Ripgrep initialized at: {}", shown);
            else CORVO_LOG_ERROR("Ripgrep Failed to initialize at: {}", shown);
        }
    };
    // A function-local static is built once even when several threads arrive together, so the path
    // is read and logged a single time; later changes to the environment variable have no effect.
    static const Logged made([] {
        auto rg = base::read_env_bytes(base::env::rg_path);
        return rg ? fs::path(*rg) : fs::path("/usr/bin/rg");
    }());
    return made.runner;
}

std::vector<std::string> file_search_arguments(const std::string& query, const std::string& file_path,
                                               bool ignore_case) {
    std::vector<std::string> args{"--json"};
    if (ignore_case) args.emplace_back("--ignore-case");
    // `--no-config` keeps a user's ripgrep configuration from changing the output, and `--regexp`
    // makes the query a pattern even when it starts with a dash.
    args.insert(args.end(), {"--no-config", "--max-filesize", "200K", "--regexp", query, file_path});
    return args;
}

std::optional<RegexLineMatch> read_match_line(std::string_view line, const std::string& file_path) {
    auto record = json::from_text<RipgrepOutput>(line);
    if (!record || record->type != "match") return std::nullopt;
    const std::uint64_t number = record->data.line_number;
    return RegexLineMatch{file_path, number == 0 ? 0 : number - 1, std::move(record->data.lines.text)};
}

std::string argument_list_text(const std::vector<std::string>& args) { return json::debug_form(args); }

boost::asio::awaitable<std::expected<std::vector<RegexLineMatch>, std::string>> RipgrepRunner::search_file_by_regex(
    std::string query, std::string file_path, std::chrono::milliseconds timeout, std::size_t match_limit,
    bool ignore_case) const {
    if (!is_initialized()) co_return std::unexpected(std::string("Ripgrep not initialized"));
    std::vector<std::string> args = file_search_arguments(query, file_path, ignore_case);
    CORVO_LOG_INFO("Ripgrep file command arguments: {}", argument_list_text(args));
    // The job holds its own copies because it runs apart from this coroutine; `args` is moved only
    // after it was logged.
    auto job = [program = executable_.string(), args = std::move(args), file_path = std::move(file_path), timeout,
                match_limit] { return search_file(program, args, file_path, timeout, match_limit); };
    auto ran = co_await base::run_blocking(std::move(job));
    // A job that `run_blocking` could not finish is reported with the same text as a passed
    // deadline.
    if (!ran) co_return std::unexpected(std::string("Search operation timed out"));
    co_return std::move(*ran);
}

boost::asio::awaitable<std::expected<RgRunOutput, std::string>> RipgrepRunner::run_rg_with_limits(
    std::vector<std::string> args, std::string working_folder, std::chrono::milliseconds timeout,
    std::uint64_t line_cap, std::size_t byte_cap) const {
    if (!is_initialized()) co_return std::unexpected(std::string("Ripgrep not initialized"));
    CORVO_LOG_INFO("Executing ripgrep command with args: {}", argument_list_text(args));
    // The line cap is clamped before narrowing, so where `size_t` has 32 bits a huge cap becomes
    // the largest value instead of wrapping to a small one.
    const sandbox::OutputCap cap{byte_cap, static_cast<std::size_t>(std::min<std::uint64_t>(line_cap, SIZE_MAX))};
    auto job = [program = executable_.string(), args = std::move(args), working_folder = std::move(working_folder),
                timeout, cap] {
        return sandbox::run_captured(
            {.program = program, .args = args, .stdin_from_null = true, .working_dir = working_folder},
            std::chrono::steady_clock::now() + timeout, cap);
    };
    auto ran = co_await base::run_blocking(std::move(job));
    if (!ran || ran->timed_out) co_return std::unexpected(std::string("Command execution timed out"));
    if (ran->start_error != 0) co_return std::unexpected(std::string(std::strerror(ran->start_error)));
    // Reaching a cap is not a failure: the output kept so far is returned with `truncated` set.
    if (ran->truncated) {
        CORVO_LOG_WARN("Stdout output truncated at {} bytes or {} lines", byte_cap, line_cap);
        CORVO_LOG_INFO("Child process killed due to output size limit");
    }
    RgRunOutput out;
    out.stdout_text = std::move(ran->out);
    out.stderr_text = std::move(ran->err);
    // `rg` exits with 1 when nothing matched, so `success` is false for an empty search as well;
    // callers need `exit_code` to tell that from an error, which gives 2.
    if (WIFEXITED(ran->status)) out.exit_code = WEXITSTATUS(ran->status);
    out.success = out.exit_code == 0;
    out.truncated = ran->truncated;
    co_return out;
}

}  // namespace corvo::workspace
