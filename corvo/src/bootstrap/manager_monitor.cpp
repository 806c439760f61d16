#include "bootstrap/manager_monitor.hpp"

#include "corvo/base/log.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <signal.h>
#include <thread>

namespace corvo::bootstrap {

namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v <= 0 || v > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(v);
}

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool manager_alive(const std::string& pid_text) {
    if (auto pid = parse_pid(pid_text)) return pid_alive(*pid);
    std::ifstream f(pid_text);
    if (!f) return false;
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto pid = parse_pid(content);
    return pid && pid_alive(*pid);
}

void run_manager_monitor(std::string pid_text, std::uint64_t interval_seconds) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(interval_seconds));
        if (!manager_alive(pid_text)) {
            CORVO_LOG_INFO("[Corvo Server] manager process {} is gone, exiting", pid_text);
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
}

}  // namespace corvo::bootstrap
