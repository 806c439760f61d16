// The request path as a user meets it: corvo-host (the stand-in IDE host with libcorvo) driven over
// its standard streams, and over WebSocket. Each figure is printed beside a reference measured in
// the same run: a bare pipe echo (a child that parses each JSON line and writes a reply), or an
// idle `sleep` process. The program prints a table of the figures after the benchmarks; the
// memory bursts over both roads are in ipc_bench_bursts.cpp.
//
//   corvo_ipc_bench [Google Benchmark options]
//   corvo_ipc_bench --echo-child     (the pipe echo itself)

#include "ipc_bench.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ipc_bench {

// The braces left open by the prefix are closed after `ping_params`, which is spliced in as ready
// JSON text. The line has no newline; callers add it, since that is what ends a request.
std::string ping_line(std::uint64_t id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"request","params":[{"packet_type":"request","channel_id":"c","params":)";
    line += ping_params;
    line += "}]}";
    return line;
}

// Resolving the link gives the running binary's real path whatever argv[0] or the working
// directory is, so `start` can launch it again as the echo child.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Every host started in this process gets the same folder, which is why a later start finds the
// database an earlier one made.
DataDir& data_dir() {
    static DataDir dir;
    return dir;
}

// `host_only` loads the test plug-in in place of libcorvo. The remaining roads load the real
// library and differ only in the log level that `quiet_host` sets through the environment.
std::unique_ptr<Child> start(Road road) {
    if (road == pipe_echo) return std::make_unique<Child>(self_path(), std::vector<std::string>{"--echo-child"});
    if (road == host_only)
        return std::make_unique<Child>(
            CORVO_HOST_PATH,
            std::vector<std::string>{"--lib", FAKE_PLUGIN_PATH, "--data-dir", data_dir().path().string()});
    std::vector<std::pair<std::string, std::string>> env;
    if (road == quiet_host) env.emplace_back("KESTO_CORVO_LOG_LEVEL", "warn");
    return std::make_unique<Child>(
        CORVO_HOST_PATH, std::vector<std::string>{"--lib", CORVO_LIB_PATH, "--data-dir", data_dir().path().string()},
        env);
}

// For the two libcorvo roads one privacy-mode request is sent and its reply read before the child
// is handed over, so that reply can't be mistaken for a ping's. It uses id 0, and the benchmarks
// count from 1. A failed write or no reply in 30 s gives a null pointer, which callers must check.
std::unique_ptr<Child> start_as_ide(Road road) {
    auto child = start(road);
    if (road != corvo_host && road != quiet_host) return child;
    std::string params(ping_params);
    // The searched text must stand in `ping_params` character for character. If it doesn't, `find`
    // returns npos and `replace` throws std::out_of_range.
    params.replace(params.find(R"("service":"healthcheck","method":"ping","data":null)"),
                   std::string_view(R"("service":"healthcheck","method":"ping","data":null)").size(),
                   R"("service":"ide","method":"set_app_privacy_policy","data":{"mode":"on"})");
    const std::string line = R"({"jsonrpc":"2.0","id":0,"method":"request","params":[{"packet_type":"request","channel_id":"c","params":)" +
                             params + "}]}";
    if (!child->write_all(line + "\n") || !child->read_line(30s)) return nullptr;
    return child;
}

// Here the params are a bare object, not a packet inside an array as in `ping_line`; this is the
// form sent to the test plug-in.
std::string echo_line(std::uint64_t id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"echo","params":)";
    line += ping_params;
    line += "}";
    return line;
}

// Success means that some line arrived within 30 s; its id and content are not looked at. Use it
// only with no other request outstanding, or it may take another request's reply for its own.
bool round_trip(Child& child, std::uint64_t id, Road road) {
    if (!child.write_all((road == host_only ? echo_line(id) : ping_line(id)) + "\n")) return false;
    return child.read_line(30s).has_value();
}

// A "Vm...:" figure of the process's status, in KiB: VmRSS now, VmHWM the peak so far.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    // `field` must include the colon, as in "VmRSS:". stoull skips the blanks after it and stops
    // at the unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    // Also the answer when the process is gone, so 0 means no figure.
    return 0;
}
std::uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
std::uint64_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Adds the first number of each thread's schedstat, its time on a CPU in nanoseconds. Only threads
// alive at the moment are listed, so one that ends between two readings takes its time out of the
// second. An unreadable task folder gives 0.
std::uint64_t cpu_ns(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (schedstat >> on_cpu) total += on_cpu;
    }
    return total;
}

// Rows that benchmarks add while they run; `print_table` puts them after its own, in the order
// they were added.
std::vector<bench_table::Figure>& figures() {
    static std::vector<bench_table::Figure> f;
    return f;
}

}  // namespace ipc_bench

namespace {

using namespace ipc_bench;
namespace json = boost::json;

// ---- the pipe echo ----

int run_echo_child() {
    std::string buffer;
    // Where the first unanswered line begins in `buffer`; everything before it is done with.
    std::size_t start = 0;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that the parent closed its end, the normal way for this child to
        // finish.
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            auto end = buffer.find('\n', start);
            if (end == std::string::npos) break;
            boost::system::error_code ec;
            auto request = json::parse(std::string_view(buffer).substr(start, end - start), ec);
            // Moved on before the validity check, so a malformed line is passed over without a
            // reply and is not parsed again.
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
            // A pipe may accept only part of the line; `off` carries on from there, and an
            // interrupted write is tried again.
            for (std::size_t off = 0; off < line.size();) {
                ssize_t w = ::write(1, line.data() + off, line.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return 1;
                off += static_cast<std::size_t>(w);
            }
        }
        // Answered lines are removed once per read, not once per line, which would shift the
        // remaining bytes each time. After "A\nB\nC" both A and B are answered, start is 4, and
        // "C" stays to be completed by the next read.
        buffer.erase(0, start);
        start = 0;
    }
}

// Takes a copy, so the caller's order is kept. An even count averages the middle pair: 1, 2, 3, 10
// give 2.5. An empty list gives 0, which the table treats as not measured.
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
        // The text matches both the voluntary and the nonvoluntary counter, so each thread adds
        // two numbers.
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

// ---- the figures table ----

using bench_table::Figure;
// The arrays are indexed by Road, so a benchmark registered for a further road needs an array long
// enough for its value. Entries stay 0 for roads that did not run.
struct Measured {
    double round_trip_us[3]{};
    double pipelined_per_s[4]{};
    // corvo-host's CPU time per ping: one at a time, and pipelined (with the info lines, and without).
    double sequential_cpu_us = 0;
    double pipelined_cpu_us[4]{};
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
    auto child = start_as_ide(road);
    if (!child) {
        state.SkipWithError("no reply");
        return;
    }
    std::uint64_t id = 0;
    // Fifty untimed pings let the child settle; the CPU reading comes after them, so start-up work
    // is not charged to the pings.
    for (int i = 0; i < 50; ++i)
        if (!round_trip(*child, ++id, road)) {
            state.SkipWithError("no reply");
            return;
        }
    std::vector<double> times;
    const auto cpu0 = cpu_ns(child->pid());
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = round_trip(*child, ++id, road);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("no reply");
            break;
        }
    }
    if (road == corvo_host && !times.empty())
        measured().sequential_cpu_us = (cpu_ns(child->pid()) - cpu0) / 1000.0 / static_cast<double>(times.size());
    // The benchmark library reports a mean by itself; the median is worked out here because a few
    // slow pings would pull the mean up.
    double m = median(times);
    state.counters["median_us"] = m;
    measured().round_trip_us[road] = m;
}

void BM_Pipelined(benchmark::State& state) {
    auto road = static_cast<Road>(state.range(0));
    constexpr std::size_t batch = 10000;
    auto child = start_as_ide(road);
    if (!child) {
        state.SkipWithError("no reply");
        return;
    }
    std::uint64_t id = 0;
    // Shows that the child is up and answering before the CPU reading and the first batch.
    if (!round_trip(*child, ++id)) {
        state.SkipWithError("no reply");
        return;
    }
    std::vector<double> rates;
    const auto cpu0 = cpu_ns(child->pid());
    for (auto _ : state) {
        // The whole batch is put together before the clock starts, so the rate leaves out the cost
        // of building 10,000 lines.
        std::string all;
        for (std::size_t i = 0; i < batch; ++i) all += ping_line(++id) + "\n";
        auto t0 = Clock::now();
        // Writing needs its own thread: with nobody reading replies, the child would fill its
        // output pipe and stop taking input, and both sides would wait for each other.
        std::thread writer([&child, &all] { child->write_all(all); });
        std::size_t got = 0;
        while (got < batch && child->read_line(30s)) ++got;
        // `all` is captured by reference, so the writer must finish before the iteration ends,
        // also when replies are missing.
        writer.join();
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got < batch) {
            state.SkipWithError("replies missing");
            break;
        }
        rates.push_back(batch / seconds);
    }
    // The CPU time is spread over all timed pings: three batches make 30,000, so 0.6 s of CPU
    // comes to 20 us each. The echo is left out because the table has no CPU row for it.
    if (road != pipe_echo && !rates.empty())
        measured().pipelined_cpu_us[road] =
            (cpu_ns(child->pid()) - cpu0) / 1000.0 / static_cast<double>(rates.size() * batch);
    double m = median(rates);
    state.counters["pings_per_s"] = m;
    measured().pipelined_per_s[road] = m;
}

void BM_WarmStart(benchmark::State& state) {
    auto road = static_cast<Road>(state.range(0));
    // The block's end destroys `first`, so this host is gone before the first timed start.
    if (road == corvo_host) {
        // The data folder's first start creates the database; later starts are warm.
        auto first = start(road);
        round_trip(*first, 1);
    }
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Uses `start`, not `start_as_ide`, so the time covers the process start and one ping
        // without the privacy request.
        auto child = start(road);
        bool ok = round_trip(*child, 1);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Manual time is given in seconds, so 80 ms is passed as 0.08. The child's shutdown falls
        // after the reading and is not counted.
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
        // Its 30 s outlast the settling second and the 2 s window, so it sleeps through both
        // readings.
        Child sleeper("/bin/sleep", {"30"});
        std::this_thread::sleep_for(settle);
        // Counters run from the start of each process, so only the difference over the window
        // shows what happens at rest.
        auto host0 = context_switches(host->pid());
        auto sleep0 = context_switches(sleeper.pid());
        std::this_thread::sleep_for(window);
        auto host_count = context_switches(host->pid()) - host0;
        auto sleep_count = context_switches(sleeper.pid()) - sleep0;
        sleeper.signal(SIGKILL);
        state.counters["host_switches"] = static_cast<double>(host_count);
        state.counters["sleep_switches"] = static_cast<double>(sleep_count);
        // Added straight to the shared rows because this benchmark has no field in Measured. The
        // target allows no switch at all.
        figures().push_back({"idle context switches over 2 s (corvo-host vs sleep)", std::to_string(host_count),
                             std::to_string(sleep_count), "-", bench_table::at_most(0, "switches"),
                             static_cast<double>(host_count)});
    }
}

// The argument is the Road that the benchmark casts back from `state.range(0)`. Iteration counts
// are fixed, so each median rests on a known number of samples.
BENCHMARK(BM_PingRoundTrip)->Arg(pipe_echo)->Arg(host_only)->Arg(corvo_host)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pipelined)->Arg(pipe_echo)->Arg(corvo_host)->Arg(quiet_host)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStart)->Arg(pipe_echo)->Arg(corvo_host)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_table() {
    const auto& m = measured();
    std::vector<Figure> rows;
    // Measured in microseconds and shown in milliseconds, hence the division and the three
    // decimals.
    rows.push_back(bench_table::beside("ping round trip, median", m.round_trip_us[corvo_host] / 1000,
                                       m.round_trip_us[pipe_echo] / 1000, "ms", "(pipe echo)",
                                       bench_table::ratio_at_most(2), 3));
    rows.push_back(bench_table::beside("  the host alone (test plug-in echoes in its call)",
                                       m.round_trip_us[host_only] / 1000, m.round_trip_us[pipe_echo] / 1000, "ms",
                                       "(pipe echo)", bench_table::no_target(), 3));
    Figure pipelined = bench_table::beside("pipelined pings", m.pipelined_per_s[corvo_host],
                                           m.pipelined_per_s[pipe_echo], "/s", "(pipe echo)",
                                           bench_table::at_least(60000, "/s"), 0);
    // A higher rate is better here, so the ratio is turned round: 300,000/s for the echo and
    // 100,000/s for corvo-host read "3.00x slower". The test avoids dividing by zero when a filter
    // left one road out.
    if (m.pipelined_per_s[corvo_host] > 0 && m.pipelined_per_s[pipe_echo] > 0)
        pipelined.ratio = fixed(m.pipelined_per_s[pipe_echo] / m.pipelined_per_s[corvo_host], 2) + "x slower";
    rows.push_back(pipelined);
    rows.push_back(bench_table::beside("corvo-host CPU per ping, pipelined", m.pipelined_cpu_us[corvo_host],
                                       m.sequential_cpu_us, "us", "(one at a time)", bench_table::ratio_at_most(1), 1));
    // What a ping's four info lines cost (standard error goes to /dev/null here).
    rows.push_back(bench_table::beside("  pipelined pings without their info lines (log level warn)",
                                       m.pipelined_per_s[quiet_host], m.pipelined_per_s[corvo_host], "/s",
                                       "(with them)", bench_table::no_target(), 0));
    rows.push_back(bench_table::beside("  their CPU per ping", m.pipelined_cpu_us[quiet_host],
                                       m.pipelined_cpu_us[corvo_host], "us", "(with them)", bench_table::no_target(), 1));
    Figure warm = bench_table::beside("warm start to first reply, median", m.warm_start_ms[corvo_host],
                                      m.warm_start_ms[pipe_echo], "ms", "(pipe echo start)",
                                      bench_table::below(80, "ms"), 1);
    // The target is an absolute 80 ms, so the ratio to the echo's start is replaced by a dash.
    warm.ratio = "-";
    rows.push_back(warm);
    rows.insert(rows.end(), figures().begin(), figures().end());
    bench_table::print(rows);
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments: a child started by `start` must
    // only echo, not run the benchmarks itself.
    if (argc > 1 && std::string_view(argv[1]) == "--echo-child") return run_echo_child();
    // Writing to a child that has exited then fails with an error the benchmarks can report, where
    // the signal would end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    std::fflush(stdout);
    return 0;
}
