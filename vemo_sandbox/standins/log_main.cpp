// Linux stand-in of macOS `log stream --style json --predicate PREDICATE`: prints, as a JSON
// array, the kernel records that our sandbox-exec publishes from now on and that match the
// predicate, until SIGINT or SIGTERM ends it.

#include "kernel_log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvo::vemo_sandbox::standin;

namespace {

constexpr int exit_usage = 64;

[[noreturn]] void usage(std::string_view message) {
    fmt::print(stderr, "log: {}\nusage: log stream [--style json|ndjson|default] [--predicate <predicate>]\n", message);
    std::exit(exit_usage);
}

class Streamer {
public:
    Streamer(std::vector<Condition> predicate, std::string style) : predicate_(std::move(predicate)), style_(std::move(style)) {
        if (auto dir = kernel_log_dir(true)) {
            dir_ = *dir;
            // Records of the last minute still count: a slow start must not miss a run that began after it.
            std::error_code ec;
            auto recent = fs::file_time_type::clock::now() - std::chrono::minutes(1);
            for (const auto& entry : fs::directory_iterator(dir_, ec)) {
                std::error_code time_ec;
                auto written = fs::last_write_time(entry.path(), time_ec);
                if (time_ec || written < recent) seen_.insert(entry.path().filename().string());
            }
        }
        if (style_ == "json") emit("[");
    }

    void scan() {
        if (dir_.empty()) return;
        std::error_code ec;
        std::vector<fs::path> fresh;
        auto now = fs::file_time_type::clock::now();
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(".jsonl") || name.ends_with(".part")) {
                std::error_code time_ec;
                auto written = fs::last_write_time(entry.path(), time_ec);
                if (!time_ec && now - written > std::chrono::hours(1)) fs::remove(entry.path(), time_ec);
            }
            if (!name.ends_with(".jsonl") || seen_.contains(name)) continue;
            seen_.insert(name);
            fresh.push_back(entry.path());
        }
        std::sort(fresh.begin(), fresh.end());
        for (const auto& path : fresh) {
            std::ifstream in(path);
            std::string line;
            bool printed = false;
            bool all_printed = true;
            while (std::getline(in, line)) {
                json::error_code parse_ec;
                auto value = json::parse(line, parse_ec);
                if (!parse_ec && value.is_object() && matches(predicate_, value.get_object())) {
                    print(value.get_object());
                    printed = true;
                } else {
                    all_printed = false;
                }
            }
            // A run publishes one file, and the predicate of the watcher that serves it names the run's
            // own tag: once every record of the file has gone out, no one else waits for it.
            if (!predicate_.empty() && printed && all_printed) {
                in.close();
                fs::remove(path, ec);
            }
        }
    }

    void finish() {
        if (style_ == "json") emit(count_ == 0 ? "]\n" : "\n]\n");
    }

private:
    void print(const json::object& record) {
        std::string text = json::serialize(record);
        if (style_ == "json") {
            emit(count_ == 0 ? text : ",\n" + text);
        } else if (style_ == "ndjson") {
            emit(text + "\n");
        } else {
            const json::value* message = record.if_contains("eventMessage");
            const json::value* stamp = record.if_contains("timestamp");
            emit(fmt::format("{} kernel: {}\n", stamp && stamp->is_string() ? std::string(stamp->get_string()) : "",
                             message && message->is_string() ? std::string(message->get_string()) : ""));
        }
        ++count_;
    }

    static void emit(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) std::exit(1);
    }

    std::vector<Condition> predicate_;
    std::string style_;
    fs::path dir_;
    std::set<std::string> seen_;
    std::size_t count_ = 0;
};

// Our reader has gone without stopping us (it was killed): nothing we print can reach anyone.
bool reader_gone() {
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "stream") usage("only the stream command is available");
    std::string style = "default";
    std::optional<std::string> predicate_text;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--style" && i + 1 < argc) {
            style = argv[++i];
            if (style != "json" && style != "ndjson" && style != "default" && style != "syslog" && style != "compact") {
                usage(fmt::format("unknown style {}", style));
            }
            if (style == "syslog" || style == "compact") style = "default";
        } else if (arg == "--predicate" && i + 1 < argc) {
            predicate_text = argv[++i];
        } else {
            usage(fmt::format("unsupported argument {}", arg));
        }
    }
    std::vector<Condition> predicate;
    if (predicate_text) {
        auto parsed = parse_predicate(*predicate_text);
        if (!parsed) usage(parsed.error());
        predicate = std::move(*parsed);
    }

    // The stop signals wait for us before the first line goes out: a reader that has seen it may
    // interrupt us at once and still get every record published before.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    if (predicate_text) {
        fmt::print("Filtering the log data using \"{}\"\n", *predicate_text);
        std::fflush(stdout);
    }

    Streamer streamer(std::move(predicate), style);
    timespec interval{0, 50'000'000};
    while (true) {
        streamer.scan();
        if (reader_gone()) return 0;
        if (::sigtimedwait(&stop, nullptr, &interval) > 0) break;
    }
    streamer.scan();
    streamer.finish();
    return 0;
}
