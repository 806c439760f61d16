// Streamed text through `corvo-host chat`: the library's model is the scripted back end, which
// answers the turn's one request with a text of 5,000 tokens, once as 5,000 one-token events and
// once as one event holding the same text. The host's own CPU time (user and system, every thread)
// is read from the kernel when the host is reaped; the figure is the CPU each streamed text event
// costs from the model's socket to the IDE's line: (CPU of the 5,000-event chat - CPU of the
// one-event chat) / 5,000, on the default road (the agent process) and on the client-rendered plan
// loop (--v2). The events are paced a millisecond apart, as a model writes, so that waiting that
// burns CPU between two events counts against them. A bare reader of the same paced answer shows the
// machine's floor for such an event beside them.

#include "figure_table.hpp"
#include "host_chat.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvo::http_test::Chunk;
using corvo::http_test::Step;

constexpr int tokens = 5000;
constexpr auto token_pause = 1ms;
const std::string token = "word ";
std::string text_event(const std::string& text) { return host_chat::chunk({{"index", 0}, {"delta", {{"content", text}}}}); }

// The answer: the text in `pieces` events (paced when more than one), then the stop and [DONE].
Step answer(int pieces) {
    Step step;
    step.headers = {{"Content-Type", "text/event-stream"}};
    if (pieces == 1) {
        std::string all;
        for (int i = 0; i < tokens; ++i) all += token;
        step.chunks.push_back(Chunk{0ms, text_event(all)});
    } else {
        step.chunks.push_back(Chunk{token_pause, text_event(token), static_cast<std::uint64_t>(pieces)});
    }
    step.chunks.push_back(
        Chunk{0ms, host_chat::chunk({{"index", 0}, {"delta", json::object{}}, {"finish_reason", "stop"}},
                                    R"(,"usage":{"prompt_tokens":10,"completion_tokens":5000,"total_tokens":5010})")});
    step.chunks.push_back(Chunk{0ms, host_chat::event("[DONE]")});
    return step;
}

struct Fixture : host_chat::Setup {
    Fixture() : Setup("corvo-stream-text-bench") {}
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Used {
    double cpu_seconds = 0;
    double switches = 0;  // context switches, voluntary or not
};

Used children_used() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// One chat in a fresh data folder whose answer comes in `pieces` events: what the host used, or a
// negative CPU time with the error.
Used chat_used(bool v2, int pieces, int run, std::string& error) {
    auto& f = fixture();
    f.endpoint.script({answer(pieces)});
    const fs::path data = f.root / ("data-" + std::to_string(run));
    const Used before = children_used();
    auto lines = f.chat(data, "say something long", v2, std::chrono::seconds(120), error);
    if (!lines) return {-1, 0};
    std::size_t text_seen = 0;
    for (const auto& line : *lines)
        for (auto at = line.find(token); at != std::string::npos; at = line.find(token, at + token.size())) ++text_seen;
    const Used after = children_used();
    const Used used{after.cpu_seconds - before.cpu_seconds, after.switches - before.switches};
    std::error_code ignored;
    fs::remove_all(data, ignored);
    if (text_seen < static_cast<std::size_t>(tokens)) {
        error = "the chat showed " + std::to_string(text_seen) + " of the " + std::to_string(tokens) + " tokens";
        return {-1, 0};
    }
    return used;
}

// Arguments: road (0 the agent process, 1 the plan loop), events in the answer.
void BM_ChatStreamsText(benchmark::State& state) {
    const bool v2 = state.range(0) == 1;
    const int pieces = static_cast<int>(state.range(1));
    static int run = 0;
    double cpu = 0, switches = 0;
    std::string error;
    for (auto _ : state) {
        const Used used = chat_used(v2, pieces, run++, error);
        if (used.cpu_seconds < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        cpu += used.cpu_seconds;
        switches += used.switches;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["host_cpu_ms"] = benchmark::Counter(cpu * 1e3 / runs);
    state.counters["host_switches"] = benchmark::Counter(switches / runs);
}

BENCHMARK(BM_ChatStreamsText)
    ->ArgsProduct({{0, 1}, {1, tokens}})
    ->ArgNames({"v2", "events"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The machine's floor for the same paced answer: one thread that waits on the socket (epoll_wait),
// reads what came (recv) and writes it to a pipe another thread drains, which is the least a reader
// of the model's stream that shows each event can do. The thread's own CPU time (user and system)
// in ms, or a negative value with the error.
double bare_reader_cpu_ms(int pieces, std::string& error) {
    auto& f = fixture();
    f.endpoint.script({answer(pieces)});
    const std::string url = f.endpoint.url();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pipe_fds[2] = {-1, -1};
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = "the bare reader could not connect";
        if (sock >= 0) ::close(sock);
        return -1;
    }
    std::thread drain([fd = pipe_fds[0]] {
        char sink[1 << 16];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
    });
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    bool done = ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    timespec start{}, end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, sock, &wanted);
    static char buffer[1 << 16];
    std::string tail;  // the last bytes read, where the end's mark may be cut in two
    std::size_t read = 0;
    while (done) {
        epoll_event ready{};
        if (::epoll_wait(poller, &ready, 1, 30000) <= 0) break;
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) != n) break;
        read += static_cast<std::size_t>(n);
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.find("[DONE]") != std::string::npos) {
            done = false;
            break;
        }
        tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    ::close(poller);
    ::close(sock);
    ::close(pipe_fds[1]);
    drain.join();
    ::close(pipe_fds[0]);
    if (done || read < tokens * token.size()) {
        error = "the bare reader did not read the whole answer";
        return -1;
    }
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

// Argument: events in the answer.
void BM_BareReaderFloor(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    double cpu = 0;
    std::string error;
    for (auto _ : state) {
        const double used = bare_reader_cpu_ms(pieces, error);
        if (used < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        cpu += used;
    }
    state.counters["host_cpu_ms"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_BareReaderFloor)->Arg(1)->Arg(tokens)->ArgName("events")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each run's host CPU per chat by the run's name.
class CpuCollector final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> host_cpu_ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.counters.contains("host_cpu_ms"))
                host_cpu_ms[r.benchmark_name()] = r.counters.at("host_cpu_ms").value;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CpuCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto figure = [&](const char* name, int v2) {
        const std::string base = "BM_ChatStreamsText/v2:" + std::to_string(v2) + "/events:";
        const std::string suffix = "/iterations:3/real_time";
        const double many = reporter.host_cpu_ms[base + std::to_string(tokens) + suffix];
        const double one = reporter.host_cpu_ms[base + "1" + suffix];
        bench_table::Figure row{name, "-", "-", "-", bench_table::at_most(20, "us")};
        if (many > 0 && one > 0) {
            const double each_us = (many - one) * 1e3 / tokens;
            row.measured = bench_table::fixed(each_us, 1) + " us";
            row.reference = bench_table::fixed(one, 1) + " ms (the chat with the text in one event)";
            row.ratio = bench_table::fixed(many / one, 2) + "x";
            row.compared = each_us;
        }
        return row;
    };
    const double floor_many = reporter.host_cpu_ms["BM_BareReaderFloor/events:" + std::to_string(tokens) + "/iterations:3/real_time"];
    const double floor_one = reporter.host_cpu_ms["BM_BareReaderFloor/events:1/iterations:3/real_time"];
    bench_table::Figure floor{"CPU per paced event, bare epoll_wait/recv/write reader", "-", "-", "-",
                              bench_table::no_target("the machine's floor for the rows above")};
    if (floor_many > 0 && floor_one > 0) floor.measured = bench_table::fixed((floor_many - floor_one) * 1e3 / tokens, 1) + " us";
    bench_table::print({figure("CPU per streamed text event, agent process", 0),
                        figure("CPU per streamed text event, plan loop (--v2)", 1), floor});
    benchmark::Shutdown();
}
