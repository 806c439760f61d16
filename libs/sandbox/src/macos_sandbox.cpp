/*
 * Runs commands under sandbox-exec with a profile made from a stored configuration, and reports
 * what the sandbox refused. exec loads the configuration on the blocking pool, turns it into write
 * lists and then a tagged profile, and starts a log watcher as a second child. The command starts
 * after the watcher's first output or a short wait; afterwards the watcher is stopped and its
 * whole output parsed. A watcher that cannot be started does not stop the command, it only leaves
 * the result without a denial report.
 */
#include "corvo/sandbox/macos_sandbox.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/sandbox/blocking.hpp"
#include "corvo/sandbox/config_json.hpp"
#include "corvo/sandbox/launcher_path.hpp"
#include "corvo/sandbox/process.hpp"
#include "corvo/sandbox/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvo::sandbox {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Follows symbolic links, so a dangling link counts as missing, and so does a path that cannot be
// examined for any other reason.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

SandboxError os_error(int err) { return SandboxError::system(os_error_text(err)); }

SandboxError invalid_name_error(std::string_view name) {
    return SandboxError::system(
        fmt::format("invalid sandbox config name {}: it must not contain '/', '..' or NUL", debug_quote(name)));
}

// write may take only part of the data, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated.
std::expected<void, SandboxError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes the text beside the target and renames it over the target; nothing is left behind on failure.
std::expected<void, SandboxError> replace_file(const std::filesystem::path& target, std::string_view text) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::filesystem::path temp = target;
    // The temporary name replaces the extension, "a.json" becoming "a.tmp.<nanoseconds>", and
    // stays in the same folder because rename cannot cross file systems.
    temp.replace_extension(fmt::format("tmp.{}", nanos < 0 ? 0 : nanos));

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto written = write_all(fd, text);
    // The data is flushed before the rename, so that after a crash the target's name does not lead
    // to a half-written file. From here on each step runs its check only while `written` holds,
    // which keeps the first error.
    if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
    if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(os_error(errno));
    if (!written) ::unlink(temp.c_str());
    return written;
}

struct LoadedConfig {
    std::string profile;
};

std::expected<SandboxConfig, SandboxError> load_config(const std::filesystem::path& path, std::string_view name) {
    if (!path_exists(path)) return std::unexpected(SandboxError::system(fmt::format("sandbox config {} not found", name)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return std::unexpected(SandboxError::system("stream did not contain valid UTF-8"));
    auto config = config_from_json(text);
    if (!config) return std::unexpected(SandboxError::system(config.error()));
    return *config;
}

// The watcher's output and whether it has shown that it watches: its first line (or its end).
struct Watch {
    explicit Watch(asio::posix::stream_descriptor pipe_in)
        : pipe(std::move(pipe_in)), ready_signal(pipe.get_executor(), 1) {}

    // Must stay declared before ready_signal, whose initialiser takes its executor from this pipe.
    asio::posix::stream_descriptor pipe;
    std::string output;
    std::optional<SandboxError> read_failure;
    bool ready = false;
    // Room for one message lets mark_ready send before anyone waits; the message is kept for a
    // later receive.
    asio::experimental::channel<void(boost::system::error_code)> ready_signal;
};

// Sends once at most. The flag stays set, so later waits return at once without needing a second
// message.
void mark_ready(Watch& watch) {
    if (watch.ready) return;
    watch.ready = true;
    watch.ready_signal.try_send(boost::system::error_code{});
}

// Reads the watcher's pipe to its end while the other work goes on, so the writer never blocks on
// a full pipe.
asio::awaitable<void> read_to_end(std::shared_ptr<Watch> watch) {
    char buffer[8192];
    while (true) {
        auto [ec, n] = co_await watch->pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes that come with the last read are not
        // lost.
        watch->output.append(buffer, n);
        if (std::string_view(buffer, n).find('\n') != std::string_view::npos) mark_ready(*watch);
        if (ec == asio::error::eof) break;
        if (ec) {
            watch->read_failure = SandboxError::system(ec.message());
            break;
        }
    }
    // The end counts as ready too: a watcher that dies without a line does not make the command
    // wait out the full limit.
    mark_ready(*watch);
}

// Waits, at most `limit`, until the watcher has shown that it watches.
asio::awaitable<void> until_ready(std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
    if (watch->ready) co_return;
    auto received = watch->ready_signal.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)co_await base::within(limit, std::move(received));
}

// Blocks until the child ends: its raw wait status.
SandboxResult<int> wait_for(pid_t pid) {
    auto status = wait_child(pid);
    if (!status) return std::unexpected(os_error(status.error()));
    return *status;
}

// Waits for the child to end without holding a thread: its process descriptor becomes readable
// when it ends. Where the kernel gives none, a blocking-pool thread waits instead.
asio::awaitable<SandboxResult<int>> await_child(pid_t pid) {
    // The descriptor only tells that the child has ended. The status must still be fetched with
    // waitpid, which also frees the process entry.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    asio::posix::stream_descriptor process(co_await asio::this_coro::executor);
    if (fd >= 0) {
        boost::system::error_code assigned;
        process.assign(fd, assigned);
        // A successful assign passes ownership to `process`, which closes the descriptor; after a
        // failed one it must be closed here.
        if (assigned) ::close(fd);
    }
    if (process.is_open()) {
        auto [ec] = co_await process.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            int status = 0;
            pid_t done = 0;
            // WNOHANG keeps this thread from blocking. A result of 0 means the child is not ready
            // to be reaped after all, and control falls through to the blocking wait below.
            while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (done == pid) co_return status;
            if (done < 0) co_return std::unexpected(os_error(errno));
        }
    }
    auto wait = [pid] { return wait_for(pid); };
    auto status = co_await run_blocking(std::move(wait));
    co_return std::move(*status);
}

// command_status is the raw wait status, still to be decoded, or the reason the command could not
// be started or awaited. watcher_end stays a success when there was no watcher.
struct RunOutcome {
    std::expected<int, SandboxError> command_status = 0;
    std::expected<void, SandboxError> watcher_end;
};

asio::awaitable<std::expected<void, SandboxError>> stop_watcher(pid_t watcher) {
    ::kill(watcher, SIGINT);
    auto status = co_await await_child(watcher);
    // How the watcher ended is ignored, since the signal just sent is what ends it; only a failed
    // wait is an error.
    if (!status) co_return std::unexpected(status.error());
    co_return std::expected<void, SandboxError>{};
}

// The command starts once the watcher watches, and the watcher is stopped once the command has
// ended; each wait for the watcher is bounded (100 ms before the command, 200 ms after it) in case
// it never shows a first line.
asio::awaitable<RunOutcome> run_command(std::string program, std::vector<std::string> args, ExecEnvironment env,
                                        std::optional<pid_t> watcher, std::shared_ptr<Watch> watch) {
    RunOutcome outcome;
    if (watch) co_await until_ready(watch, 100ms);
    // extra_env points at this coroutine's own parameter, which lives in its frame until the
    // coroutine finishes.
    auto child = spawn({.program = std::move(program), .args = std::move(args), .extra_env = &env});
    if (!child) {
        outcome.command_status = std::unexpected(os_error(child.error()));
        // The watcher must be stopped on the failure paths as well: read_to_end waits for the end
        // of its pipe, so a watcher left running would keep watch_and_run from finishing.
        if (watcher) outcome.watcher_end = co_await stop_watcher(*watcher);
        co_return outcome;
    }
    auto status = co_await await_child(*child);
    if (!status) {
        outcome.command_status = std::unexpected(status.error());
        if (watcher) outcome.watcher_end = co_await stop_watcher(*watcher);
        co_return outcome;
    }
    outcome.command_status = *status;
    if (watch) co_await until_ready(watch, 200ms);
    if (watcher) outcome.watcher_end = co_await stop_watcher(*watcher);
    co_return outcome;
}

// The watcher's reading and the command's run side by side, on the strand that `watch` reads on.
asio::awaitable<RunOutcome> watch_and_run(std::shared_ptr<Watch> watch, std::string program,
                                          std::vector<std::string> args, ExecEnvironment env, pid_t watcher) {
    using namespace asio::experimental::awaitable_operators;
    // Both halves must finish. run_command stops the watcher, the watcher's end closes the pipe's
    // write side, and that lets read_to_end return, so the output is complete when exec parses it.
    auto ran = co_await (read_to_end(watch) && run_command(std::move(program), std::move(args), std::move(env), watcher, watch));
    co_return ran;
}

// A program of the back end: the stand-in beside the launcher when there is one, else by PATH.
std::string backend_program(const std::optional<std::string>& stand_ins, std::string_view name) {
    if (stand_ins) {
        std::string candidate = *stand_ins + "/" + std::string(name);
        if (path_exists(candidate)) return candidate;
    }
    return std::string(name);
}

// storage_path_ is fixed at construction and read without a lock; stand_ins_ may be replaced by
// init while other operations run and is reached only under m_.
class MacOSSandbox final : public Sandbox {
public:
    explicit MacOSSandbox(std::string storage_path) : storage_path_(std::move(storage_path)) {}

    // Remembers the stand-ins beside the launcher's folder (the last init wins).
    asio::awaitable<SandboxResult<void>> init(SandboxInitOptions options) override {
        std::optional<std::string> dir;
        // The folder is probed before the lock is taken. Without a cli_dir, or without the folder,
        // `dir` stays empty and clears what an earlier init had set.
        if (options.cli_dir) dir = stand_in_dir_of(*options.cli_dir);
        std::lock_guard lock(m_);
        stand_ins_ = std::move(dir);
        co_return SandboxResult<void>{};
    }

    asio::awaitable<SandboxResult<EnvironmentCheckResult>> environment_check(std::string config_name) override {
        // An invalid name is not an error here: it gives an empty path, and the check then answers
        // that nothing is configured.
        std::string path = is_valid_config_name(config_name) ? make_config_path(storage_path_, config_name).string() : "";
        auto probe = [path] { return !path.empty() && path_exists(path); };
        auto probed = co_await run_blocking(std::move(probe));
        // run_blocking gives an outer wrapper around the job's own SandboxResult, so one star
        // reaches the result and two reach the bool.
        if (!*probed) co_return std::unexpected(probed->error());
        bool configured = **probed;
        EnvironmentCheckResult result;
        result.supported = exec_exists();
        result.kernel_ready = true;
        result.dependencies_installed = true;
        result.needs_privilege_for_deps = false;
        result.needs_privilege_for_config = false;
        result.configured = configured;
        co_return result;
    }

    asio::awaitable<SandboxResult<void>> install_dependency(std::optional<std::string>) override {
        co_return SandboxResult<void>{};
    }

    asio::awaitable<SandboxResult<void>> upsert_config(SandboxConfig config,
                                                       std::optional<std::string>) override {
        if (!is_valid_config_name(config.name)) co_return std::unexpected(invalid_name_error(config.name));
        std::filesystem::path storage = storage_path_;
        // The folder has to exist before replace_file opens its temporary file in it.
        auto create = [storage]() -> SandboxResult<void> {
            std::error_code ec;
            std::filesystem::create_directories(storage, ec);
            if (ec) return std::unexpected(os_error(ec.value()));
            return {};
        };
        auto created = co_await run_blocking(std::move(create));
        if (!*created) co_return std::move(*created);
        auto path = make_config_path(storage, config.name);
        std::string text = config_to_json(config);
        auto write = [path, text = std::move(text)] { return replace_file(path, text); };
        auto written = co_await run_blocking(std::move(write));
        co_return std::move(*written);
    }

    asio::awaitable<SandboxResult<SandboxExecResult>> exec(std::string config_name, std::string shell_path,
                                                           std::vector<std::string> command_line, bool dry_run,
                                                           ExecEnvironment extra_env) override {
        if (!exec_exists()) co_return std::unexpected(SandboxError::system("sandbox-exec not found"));
        // A copy taken once, so that an init running meanwhile cannot make the watcher and the
        // command come from different folders.
        const auto stand_ins = stand_in_dir();
        if (!is_valid_config_name(config_name)) co_return std::unexpected(invalid_name_error(config_name));
        auto path = make_config_path(storage_path_, config_name);
        auto load = [path, config_name, dry_run, environment = run_environment(extra_env),
                     storage = storage_path_]() -> SandboxResult<WriteLists> {
            auto config = load_config(path, config_name);
            if (!config) return std::unexpected(config.error());
            auto lists = make_write_lists(*config);
            auto paths = protected_paths(environment);
            // The configurations too: a command that rewrote its own would widen the next run.
            std::error_code ec;
            auto folder = std::filesystem::absolute(storage, ec);
            if (!ec) paths.push_back({folder.lexically_normal().string(), true});
            // Only a real run may create missing protected paths; a dry run leaves the file system
            // as it is.
            protect_paths(lists, paths, !dry_run);
            return lists;
        };
        auto lists = co_await run_blocking(std::move(load));
        if (!*lists) co_return std::unexpected(lists->error());
        // The same tag goes into the profile and into the watcher's predicate, which ties the log
        // records to this run and not to one running beside it.
        std::string tag = make_message_tag();
        std::string profile = build_profile(**lists, tag);

        SandboxExecResult result;
        if (dry_run) {
            result.dry_run_log = make_dry_run_log(profile, shell_path, command_line);
            co_return result;
        }

        // "--" ends sandbox-exec's own options. Shell /bin/sh with the words -c and ls gives: -p
        // <profile> -- /bin/sh -c ls.
        std::vector<std::string> args{"-p", profile, "--", shell_path};
        args.insert(args.end(), command_line.begin(), command_line.end());

        // The watcher's reading and the waits for it share its state: they run on one strand.
        auto strand = base::own_strand(co_await asio::this_coro::executor);
        std::optional<pid_t> watcher;
        std::shared_ptr<Watch> watch;
        int fds[2];
        // Close-on-exec keeps the command from inheriting the pipe. A write end held open by the
        // command, or by this process, would delay the end that read_to_end waits for, so the
        // parent closes its own right after the spawn.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            auto started = spawn({.program = backend_program(stand_ins, "log"),
                                          .args = {"stream", "--style", "json", "--predicate", make_log_predicate(tag)},
                                          .extra_env = &extra_env,
                                          .stdout_fd = fds[1],
                                          .stderr_to_null = true});
            ::close(fds[1]);
            if (started) {
                watcher = *started;
                // The descriptor object now owns the read end and closes it with the last
                // reference to the Watch.
                watch = std::make_shared<Watch>(asio::posix::stream_descriptor(strand, fds[0]));
            } else {
                ::close(fds[0]);
            }
        }

        RunOutcome outcome;
        std::string program = backend_program(stand_ins, "sandbox-exec");
        if (watch) {
            auto run = watch_and_run(watch, std::move(program), std::move(args), extra_env, *watcher);
            // The watcher's state is read below only after this has finished, so no coroutine on
            // the strand still touches it.
            outcome = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
        } else {
            outcome = co_await run_command(std::move(program), std::move(args), extra_env, std::nullopt, nullptr);
        }

        if (!outcome.command_status) co_return std::unexpected(outcome.command_status.error());
        // By this point the command has run, so an error from here on does not mean that nothing
        // was executed.
        if (!outcome.watcher_end) co_return std::unexpected(outcome.watcher_end.error());
        int status = *outcome.command_status;
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
            result.signal = 0;
        } else {
            // No exit code exists for a command that did not exit normally; -1 marks that, and it
            // also makes the fallback below count the run as restricted.
            result.exit_code = -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }

        std::optional<DenialReport> report;
        if (watch) {
            if (watch->read_failure) co_return std::unexpected(*watch->read_failure);
            report = parse_denial_report(watch->output);
        }
        if (report) {
            result.hit_restricted = report->hit_restricted;
            result.access_restricted_resources = std::move(report->resources);
            result.omitted_restricted_resources = report->omitted;
        } else {
            // Without a report a non-zero exit is the only hint, so an ordinary failure of the
            // command is counted as restricted too.
            result.hit_restricted = result.exit_code != 0;
        }
        co_return result;
    }

    asio::awaitable<SandboxResult<void>> uninit() override { co_return SandboxResult<void>{}; }

private:
    std::optional<std::string> stand_in_dir() const {
        std::lock_guard lock(m_);
        return stand_ins_;
    }
    bool exec_exists() const {
        auto dir = stand_in_dir();
        return (dir && path_exists(*dir + "/sandbox-exec")) || sandbox_exec_exists();
    }

    std::string storage_path_;
    mutable std::mutex m_;
    std::optional<std::string> stand_ins_;
};

}  // namespace

std::string SandboxError::display() const { return "System error: " + message; }

std::string SandboxError::debug() const { return "System { message: " + debug_quote(message) + " }"; }

SandboxHandle new_mac_os_sandbox(std::string storage_path) {
    return std::make_shared<MacOSSandbox>(std::move(storage_path));
}

bool sandbox_exec_exists() {
    if (path_exists("/usr/bin/sandbox-exec")) return true;
    auto path = base::read_env_var(base::env::path);
    if (!path) return false;
    std::string_view rest(*path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        // An empty piece of PATH stands for the current folder: "/a::/b" tries /a/sandbox-exec,
        // then sandbox-exec, then /b/sandbox-exec.
        std::string candidate = piece.empty() ? std::string("sandbox-exec") : std::string(piece) + "/sandbox-exec";
        if (path_exists(candidate)) return true;
        // Must come before the prefix is removed: npos + 1 wraps to 0, and the last piece would be
        // tried forever.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace corvo::sandbox
