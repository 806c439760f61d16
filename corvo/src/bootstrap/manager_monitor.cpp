#include "bootstrap/manager_monitor.hpp"

#include "corvo/base/env.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace corvo::bootstrap {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::optional<std::uint32_t> parse_pid_entry(std::string_view entry) {
    entry = trim(entry);
    if (entry.starts_with('+')) entry.remove_prefix(1);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size()) return std::nullopt;
    return pid;
}

}  // namespace

bool manager_alive(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM: the process exists but belongs to someone else; only ESRCH says it is gone.
    return errno != ESRCH;
}

std::optional<std::string> read_manager_pid_file() {
    auto dir = base::read_env_var(base::env::module_pid_dir);
    if (!dir || dir->empty()) return std::nullopt;
    auto name = base::read_env_var(base::env::manager_pid_file).value_or("manager.pid");
    std::ifstream in(std::filesystem::path(*dir) / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

namespace {

void arm(const Fd& timer, std::chrono::seconds after, bool repeat) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(after.count());
    if (repeat) spec.it_interval = spec.it_value;
    ::timerfd_settime(timer.get(), 0, &spec, nullptr);
}

std::optional<pid_t> parent_of(const std::filesystem::path& stat_file) {
    std::ifstream in(stat_file);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    rest = trim(rest);
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest = trim(rest.substr(blank + 1));
    pid_t ppid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc()) return std::nullopt;
    return ppid;
}

}  // namespace

std::vector<std::uint32_t> parse_manager_pids(std::string_view text) {
    std::vector<std::uint32_t> pids;
    text = trim(text);
    for (;;) {
        auto comma = text.find(',');
        if (auto pid = parse_pid_entry(text.substr(0, comma))) pids.push_back(*pid);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pids;
}

std::expected<void, std::string> end_descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        pid_t pid = 0;
        auto [p, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (bad != std::errc() || p != name.data() + name.size()) continue;
        if (auto ppid = parent_of(it->path() / "stat")) children.emplace(*ppid, pid);
    }
    if (ec) return std::unexpected("cannot read /proc: " + ec.message());
    std::deque<pid_t> pending{root};
    std::set<pid_t> seen{root};
    while (!pending.empty()) {
        pid_t parent = pending.front();
        pending.pop_front();
        auto [first, last] = children.equal_range(parent);
        for (auto i = first; i != last; ++i) {
            if (!seen.insert(i->second).second) continue;
            ::kill(i->second, SIGTERM);
            pending.push_back(i->second);
        }
    }
    return {};
}

ManagerWatchdog::ManagerWatchdog(std::string pid_text, std::chrono::seconds interval, OnExit on_exit)
    : pid_text_(std::move(pid_text)), interval_(interval), on_exit_(std::move(on_exit)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ::close(stop_fd_);
        throw;
    }
}

ManagerWatchdog::~ManagerWatchdog() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
}

void ManagerWatchdog::run() {
    // Without a pid text the pid file is read again at every check, one interval apart.
    const bool from_file = trim(pid_text_).empty();
    std::vector<std::uint32_t> pids = from_file ? std::vector<std::uint32_t>{} : parse_manager_pids(pid_text_);
    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    std::map<std::uint32_t, Fd> watched;  // a pidfd per listed process
    std::set<std::uint32_t> exited;       // those whose pidfd reported the exit
    bool check = interval_.count() == 0 && !from_file;
    const auto period = std::max(interval_, std::chrono::seconds(1));
    bool periodic = from_file;
    if (from_file) arm(timer, period, true);
    else if (!check) arm(timer, interval_, false);
    for (;;) {
        if (check && from_file) {
            auto text = read_manager_pid_file();
            pids = text ? parse_manager_pids(*text) : std::vector<std::uint32_t>{};
        }
        if (check) {
            for (auto pid : pids)
                if (exited.contains(pid) || !manager_alive(pid)) {
                    on_exit_(pid);
                    return;
                }
            bool recheck = false;
            for (auto pid : pids) {
                // 0 names this process's own group, which lasts as long as this process does
                if (pid == 0 || watched.contains(pid)) continue;
                int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
                if (fd >= 0) watched.emplace(pid, Fd(fd));
                else if (errno == ESRCH) recheck = true;  // gone since the check
                else if (!periodic) {
                    // without a pidfd the processes are checked again every interval
                    periodic = true;
                    arm(timer, period, true);
                }
            }
            if (recheck) continue;
        }
        std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {timer.get(), POLLIN, 0}};
        std::vector<std::uint32_t> owners;
        for (const auto& [pid, fd] : watched) {
            fds.push_back({fd.get(), POLLIN, 0});
            owners.push_back(pid);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        check = false;
        if (fds[1].revents) {
            std::uint64_t expirations = 0;
            (void)!::read(timer.get(), &expirations, sizeof expirations);
            check = true;
        }
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) {
                exited.insert(owners[i - 2]);
                check = true;
            }
    }
}

void exit_after_manager(std::uint32_t pid) {
    std::string line = "[" + util::to_local_display(util::UtcDateTime::now()) + "] Manager process " +
                       std::to_string(pid) + " exited, I will exit also.\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    if (auto ended = end_descendants(::getpid()); !ended) {
        std::string failed = "Failed to tree_kill pid: " + std::to_string(::getpid()) + " error: " + ended.error() + "\n";
        std::fputs(failed.c_str(), stderr);
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace corvo::bootstrap
