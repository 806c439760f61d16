// The request path as a user meets it: corvo-host (the stand-in IDE host with libcorvo) driven over
// its standard streams, and over WebSocket. Each figure is printed beside a reference measured in
// the same run: a bare pipe echo (a child that parses each JSON line and writes a reply), or an
// idle `sleep` process. The program prints a table of the figures after the benchmarks.
//
//   corvo_ipc_bench [Google Benchmark options]
//   corvo_ipc_bench --echo-child     (the pipe echo itself)

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view ping_params =
    R"({"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"10001","scope":"s"},"client_info":{"connect_session_id":"c"}})";

std::string ping_line(std::uint64_t id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"request","params":[{"packet_type":"request","channel_id":"c","params":)";
    line += ping_params;
    line += "}]}";
    return line;
}

// ---- the pipe echo ----

int run_echo_child() {
    std::string buffer;
    std::size_t start = 0;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            auto end = buffer.find('\n', start);
            if (end == std::string::npos) break;
            boost::system::error_code ec;
            auto request = json::parse(std::string_view(buffer).substr(start, end - start), ec);
            start = end + 1;
            if (ec || !request.is_object()) continue;
            json::object reply{{"jsonrpc", "2.0"},
                               {"id", request.as_object()["id"]},
                               {"result",
                                {{"packet_type", "response"},
                                 {"channel_id", "c"},
                                 {"params", {{"message", "success"}, {"code", 0}, {"data", {{"message", "pong"}}}}}}}};
            std::string line = json::serialize(reply);
            line.push_back('\n');
            for (std::size_t off = 0; off < line.size();) {
                ssize_t w = ::write(1, line.data() + off, line.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return 1;
                off += static_cast<std::size_t>(w);
            }
        }
        buffer.erase(0, start);
        start = 0;
    }
}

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

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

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

DataDir& data_dir() {
    static DataDir dir;
    return dir;
}

// host_only: corvo-host with the test plug-in, which answers "echo" inside the host's own call:
// what the host alone adds to the road.
enum Road { pipe_echo = 0, corvo_host = 1, host_only = 2 };

std::unique_ptr<Child> start(Road road) {
    if (road == pipe_echo) return std::make_unique<Child>(self_path(), std::vector<std::string>{"--echo-child"});
    if (road == host_only)
        return std::make_unique<Child>(
            CORVO_HOST_PATH,
            std::vector<std::string>{"--lib", FAKE_PLUGIN_PATH, "--data-dir", data_dir().path().string()});
    return std::make_unique<Child>(
        CORVO_HOST_PATH, std::vector<std::string>{"--lib", CORVO_LIB_PATH, "--data-dir", data_dir().path().string()});
}

std::string echo_line(std::uint64_t id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"echo","params":)";
    line += ping_params;
    line += "}";
    return line;
}

bool round_trip(Child& child, std::uint64_t id, Road road = corvo_host) {
    if (!child.write_all((road == host_only ? echo_line(id) : ping_line(id)) + "\n")) return false;
    return child.read_line(30s).has_value();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Voluntary and involuntary context switches of every thread of the process.
std::uint64_t context_switches(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

// A "Vm...:" figure of the process's status, in KiB: VmRSS now, VmHWM the peak so far.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}
std::uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
std::uint64_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// ---- the figures table ----

using bench_table::Figure;
std::vector<Figure>& figures() {
    static std::vector<Figure> f;
    return f;
}
struct Measured {
    double round_trip_us[3]{};
    double pipelined_per_s[2]{};
    double warm_start_ms[2]{};
};
Measured& measured() {
    static Measured m;
    return m;
}

using bench_table::fixed;

// ---- benchmarks ----

void BM_PingRoundTrip(benchmark::State& state) {
    auto road = static_cast<Road>(state.range(0));
    auto child = start(road);
    std::uint64_t id = 0;
    for (int i = 0; i < 50; ++i)
        if (!round_trip(*child, ++id, road)) {
            state.SkipWithError("no reply");
            return;
        }
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = round_trip(*child, ++id, road);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("no reply");
            break;
        }
    }
    double m = median(times);
    state.counters["median_us"] = m;
    measured().round_trip_us[road] = m;
}

void BM_Pipelined(benchmark::State& state) {
    auto road = static_cast<Road>(state.range(0));
    constexpr std::size_t batch = 10000;
    auto child = start(road);
    std::uint64_t id = 0;
    if (!round_trip(*child, ++id)) {
        state.SkipWithError("no reply");
        return;
    }
    std::vector<double> rates;
    for (auto _ : state) {
        std::string all;
        for (std::size_t i = 0; i < batch; ++i) all += ping_line(++id) + "\n";
        auto t0 = Clock::now();
        std::thread writer([&child, &all] { child->write_all(all); });
        std::size_t got = 0;
        while (got < batch && child->read_line(30s)) ++got;
        writer.join();
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got < batch) {
            state.SkipWithError("replies missing");
            break;
        }
        rates.push_back(batch / seconds);
    }
    double m = median(rates);
    state.counters["pings_per_s"] = m;
    measured().pipelined_per_s[road] = m;
}

void BM_WarmStart(benchmark::State& state) {
    auto road = static_cast<Road>(state.range(0));
    if (road == corvo_host) {
        // The data folder's first start creates the database; later starts are warm.
        auto first = start(road);
        round_trip(*first, 1);
    }
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto child = start(road);
        bool ok = round_trip(*child, 1);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(ms / 1000);
        if (!ok) {
            state.SkipWithError("no reply");
            break;
        }
        times.push_back(ms);
    }
    double m = median(times);
    state.counters["median_ms"] = m;
    measured().warm_start_ms[road] = m;
}

void BM_IdleWakeups(benchmark::State& state) {
    constexpr auto settle = 1s;
    constexpr auto window = 2s;
    for (auto _ : state) {
        auto host = start(corvo_host);
        if (!round_trip(*host, 1)) {
            state.SkipWithError("no reply");
            return;
        }
        Child sleeper("/bin/sleep", {"30"});
        std::this_thread::sleep_for(settle);
        auto host0 = context_switches(host->pid());
        auto sleep0 = context_switches(sleeper.pid());
        std::this_thread::sleep_for(window);
        auto host_count = context_switches(host->pid()) - host0;
        auto sleep_count = context_switches(sleeper.pid()) - sleep0;
        sleeper.signal(SIGKILL);
        state.counters["host_switches"] = static_cast<double>(host_count);
        state.counters["sleep_switches"] = static_cast<double>(sleep_count);
        figures().push_back({"idle context switches over 2 s (corvo-host vs sleep)", std::to_string(host_count),
                             std::to_string(sleep_count), "", "0"});
    }
}

// ---- WebSocket burst ----

unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

asio::awaitable<void> write_pings(Ws& ws, std::size_t count) {
    std::string text(ping_params);
    for (std::size_t i = 0; i < count; ++i) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> read_replies(Ws& ws, std::size_t count, std::size_t& got) {
    beast::flat_buffer buffer;
    while (got < count) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.consume(buffer.size());
        ++got;
    }
}

void BM_WebSocketBurst(benchmark::State& state) {
    constexpr std::size_t burst = 10000;
    constexpr const char* token = "corvo-bench-token";
    auto port = free_port();
    for (auto _ : state) {
        Child host(CORVO_HOST_PATH,
                   {"--lib", CORVO_LIB_PATH, "--data-dir", data_dir().path().string(), "--ws"},
                   {{"HOST0", "127.0.0.1"}, {"PORT0", std::to_string(port)}, {"CORVO_WS_TOKEN", token}});
        asio::io_context io;
        Ws ws(io);
        auto deadline = Clock::now() + 30s;
        for (;;) {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().connect(
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) break;
            beast::get_lowest_layer(ws).socket().close();
            if (Clock::now() > deadline) {
                state.SkipWithError("no WebSocket server");
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ws.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
            req.set(beast::http::field::authorization, std::string("Bearer ") + token);
        }));
        boost::system::error_code ec;
        ws.handshake("127.0.0.1", "/", ec);
        if (ec) {
            state.SkipWithError("handshake failed");
            return;
        }
        std::size_t got = 0;
        asio::co_spawn(io, write_pings(ws, 1), asio::detached);
        asio::co_spawn(io, read_replies(ws, 1, got), asio::detached);
        io.run();
        io.restart();
        std::this_thread::sleep_for(500ms);
        auto before = rss_kib(host.pid());
        std::vector<std::uint64_t> after;
        for (int round = 0; round < 3; ++round) {
            got = 0;
            asio::co_spawn(io, write_pings(ws, burst), asio::detached);
            asio::co_spawn(io, read_replies(ws, burst, got), asio::detached);
            io.run();
            io.restart();
            if (got < burst) {
                state.SkipWithError("replies missing");
                return;
            }
            std::this_thread::sleep_for(1s);
            after.push_back(rss_kib(host.pid()));
        }
        // The kernel's high-water mark: the peak of the whole run, start-up included.
        const std::uint64_t peak = peak_rss_kib(host.pid());
        ws.close(beast::websocket::close_code::normal, ec);
        host.signal(SIGTERM);
        state.counters["rss_before_mib"] = before / 1024.0;
        state.counters["rss_peak_mib"] = peak / 1024.0;
        state.counters["rss_after_3_bursts_mib"] = after.back() / 1024.0;
        std::string after_text;
        for (auto a : after) after_text += (after_text.empty() ? "" : " / ") + fixed(a / 1024.0, 1);
        figures().push_back({"WebSocket bursts of 10000 pings: RSS MiB peak, then 1 s after each burst",
                             fixed(peak / 1024.0, 1) + "; " + after_text, fixed(before / 1024.0, 1) + " before", "",
                             "back near the start"});
    }
}

// ---- IPC burst ----

// Pipelined pings over corvo-host's standard streams: the resident size before, at the peak, and
// 1 s after each burst.
void BM_IpcBurstMemory(benchmark::State& state) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto host = start(corvo_host);
        std::uint64_t id = 0;
        if (!round_trip(*host, ++id)) {
            state.SkipWithError("no reply");
            return;
        }
        std::this_thread::sleep_for(500ms);
        const auto before = rss_kib(host->pid());
        std::vector<std::uint64_t> after;
        for (int round = 0; round < 3; ++round) {
            std::string all;
            for (std::size_t i = 0; i < burst; ++i) all += ping_line(++id) + "\n";
            std::thread writer([&host, &all] { host->write_all(all); });
            std::size_t got = 0;
            while (got < burst && host->read_line(30s)) ++got;
            writer.join();
            if (got < burst) {
                state.SkipWithError("replies missing");
                return;
            }
            std::this_thread::sleep_for(1s);
            after.push_back(rss_kib(host->pid()));
        }
        const std::uint64_t peak = peak_rss_kib(host->pid());
        state.counters["rss_before_mib"] = before / 1024.0;
        state.counters["rss_peak_mib"] = peak / 1024.0;
        state.counters["rss_after_3_bursts_mib"] = after.back() / 1024.0;
        std::string after_text;
        for (auto a : after) after_text += (after_text.empty() ? "" : " / ") + fixed(a / 1024.0, 1);
        figures().push_back({"IPC bursts of " + std::to_string(burst) +
                                 " pipelined pings: RSS MiB peak, then 1 s after each burst",
                             fixed(peak / 1024.0, 1) + "; " + after_text, fixed(before / 1024.0, 1) + " before", "",
                             "back near the start"});
    }
}

BENCHMARK(BM_PingRoundTrip)->Arg(pipe_echo)->Arg(host_only)->Arg(corvo_host)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pipelined)->Arg(pipe_echo)->Arg(corvo_host)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStart)->Arg(pipe_echo)->Arg(corvo_host)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketBurst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcBurstMemory)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_table() {
    const auto& m = measured();
    std::vector<Figure> rows;
    if (m.round_trip_us[corvo_host] > 0)
        rows.push_back({"ping round trip, median", fixed(m.round_trip_us[corvo_host] / 1000, 3) + " ms",
                        fixed(m.round_trip_us[pipe_echo] / 1000, 3) + " ms (pipe echo)",
                        fixed(m.round_trip_us[corvo_host] / m.round_trip_us[pipe_echo], 2) + "x", "<= 2x"});
    if (m.round_trip_us[host_only] > 0)
        rows.push_back({"  the host alone (test plug-in echoes in its call)",
                        fixed(m.round_trip_us[host_only] / 1000, 3) + " ms",
                        fixed(m.round_trip_us[pipe_echo] / 1000, 3) + " ms (pipe echo)",
                        fixed(m.round_trip_us[host_only] / m.round_trip_us[pipe_echo], 2) + "x", ""});
    if (m.pipelined_per_s[corvo_host] > 0)
        rows.push_back({"pipelined pings", fixed(m.pipelined_per_s[corvo_host], 0) + " /s",
                        fixed(m.pipelined_per_s[pipe_echo], 0) + " /s (pipe echo)",
                        fixed(m.pipelined_per_s[pipe_echo] / m.pipelined_per_s[corvo_host], 2) + "x slower",
                        ">= 30000 /s"});
    if (m.warm_start_ms[corvo_host] > 0)
        rows.push_back({"warm start to first reply, median", fixed(m.warm_start_ms[corvo_host], 1) + " ms",
                        fixed(m.warm_start_ms[pipe_echo], 1) + " ms (pipe echo start)", "", "< 80 ms"});
    rows.insert(rows.end(), figures().begin(), figures().end());
    bench_table::print(rows, "target");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--echo-child") return run_echo_child();
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    std::fflush(stdout);
    return 0;
}
