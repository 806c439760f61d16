/*
 * Records a panic in several places, so that a trace remains even if one of them fails.
 * process_runtime_panic captures the backtrace once, writes the report file, sends a telemetry
 * event and a log record, and last prints a line to standard error. The file comes before
 * telemetry because an exception in any step skips the steps after it. The other functions format
 * the pieces: panic text, file name, local time, thread name and stack.
 */
#include "infrastructure/telemetry/panic_hook.hpp"

#include "infrastructure/telemetry/drelm_report.hpp"

#include "corvo/base/env.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace corvo::telemetry {
namespace {

// Uses localtime_r, which fills the caller's own struct, because localtime shares one static
// buffer between threads.
std::tm local_tm(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// Continues after a short write with the remaining text and repeats an interrupted one. A result
// of zero also ends the loop, which could otherwise spin forever.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_panic_file(const PanicInfo& info, std::string_view module, const std::string& backtrace) {
    auto dir = base::read_env_var(base::env::manager_log_dir);
    // Without the variable there is no report file, and the rest of the hook still runs.
    if (!dir) return;
    auto now = std::chrono::system_clock::now();
    std::string name = panic_file_name(module, now);
    // An empty setting gives a bare name, which lands in the working directory; a slash is added
    // only where the folder does not end in one.
    std::string path = dir->empty() ? name : (dir->back() == '/' ? *dir + name : *dir + "/" + name);
    // The name is exact to the second, so a second panic of the same module within that second
    // truncates the first report.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, because the calls that build and print the message may change errno.
        int err = errno;
        std::string line = fmt::format("failed to create panic output file:{} (os error {})\n", std::strerror(err), err);
        std::fputs(line.c_str(), stderr);
        return;
    }
    std::string text = panic_text(info);
    // Three writes; a failed one does not stop the next.
    write_all(fd, fmt::format("Thread '{}' panicked at '{}' on {}\n", current_thread_name(), text, rfc3339_local(now)));
    write_all(fd, fmt::format("Location: {}:{}:{}\n", info.file, info.line, info.column));
    write_all(fd, fmt::format("\nBacktrace:\n{}\n", backtrace));
    // Only an interrupted sync is repeated; any other failure leaves the loop, so a file system
    // that cannot sync does not hang the hook.
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

std::string panic_text(const PanicInfo& info) {
    std::string text = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
    if (info.message) text += ":\n" + *info.message;
    return text;
}

std::string panic_file_name(std::string_view module, std::chrono::system_clock::time_point at) {
    std::tm tm = local_tm(at);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return fmt::format("{}_panic_{}.log", module, buf);
}

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
    std::tm tm = local_tm(at);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    auto since = at.time_since_epoch();
    // Rounding down with floor keeps the fraction between 0 and 999999999 even for times before
    // 1970.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::floor<std::chrono::seconds>(since)).count();
    std::string frac;
    if (nanos != 0) {
        // Picks the shortest of three widths that loses nothing: 120000000 ns gives ".120",
        // 120500000 gives ".120500" and 1 gives ".000000001".
        if (nanos % 1'000'000 == 0) frac = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) frac = fmt::format(".{:06}", nanos / 1'000);
        else frac = fmt::format(".{:09}", nanos);
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, since division and remainder of a negative offset would each
    // print their own minus. An offset of -12600 seconds becomes "-03:30".
    if (off < 0) off = -off;
    return fmt::format("{}{}{}{:02}:{:02}", date, frac, sign, off / 3600, (off % 3600) / 60);
}

// Yields in one string the same text that write_panic_file puts out in three writes, so a change
// to the layout belongs in both.
std::string panic_file_content(std::string_view thread_name, const PanicInfo& info, std::string_view time_text,
                               std::string_view backtrace) {
    return fmt::format("Thread '{}' panicked at '{}' on {}\nLocation: {}:{}:{}\n\nBacktrace:\n{}\n", thread_name,
                       panic_text(info), time_text, info.file, info.line, info.column, backtrace);
}

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

std::string capture_backtrace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : "?");
    }
    // backtrace_symbols returns one allocated block, so the single free covers all the strings; on
    // failure it returns null, which free accepts and the loop shows as "?".
    std::free(symbols);
    // The callers' formats add their own line end after the backtrace.
    if (!out.empty()) out.pop_back();
    return out;
}

void process_runtime_panic(const PanicInfo& info, std::string_view module_name) noexcept {
    try {
        std::string backtrace = capture_backtrace();
        write_panic_file(info, module_name, backtrace);
        DrelmCallerContext context{"__panic_user__", "__panic_user__", std::nullopt, std::nullopt, std::nullopt};
        boost::json::object event;
        event["name"] = "process_runtime_panic";
        event["module_name"] = module_name;
        event["error"] = panic_text(info);
        event["custom_machine_id"] = base::env_or(base::env::machine_id, "unknown_machine_id");
        report_event(event, context);
        boost::json::object log;
        log["name"] = "process_runtime_panic_log";
        // The context is moved here, so this must stay its last use, after report_event.
        report_log(log, "error", panic_text(info), std::move(context));
        std::string line = fmt::format("{} panic: {}, backtrace: {}\n", module_name, panic_text(info), backtrace);
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        // Nothing may escape the hook.
    }
}

}  // namespace corvo::telemetry
