// An IDE command's round trip through the bridge: a typed call (request record, packet, time-out
// race, "execute_command" over the session's connection, reply decoding, telemetry event) to an IDE
// played in-process through the host's C tables, whose answering thread replies to each call at
// once. Beside it, the same road without the bridge: the same packet, built once, sent raw through
// zuka_ipc_send on the same connection; and the library answering a "ping" request there. The
// program prints a table of the figures after the benchmarks.

#include "ide_host.hpp"

#include "domain/adapter/ide_command/typed_commands.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/execute_command_records.hpp"
#include "infrastructure/towel/out.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bj = boost::json;
namespace ic = corvo::ide_command;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t conn = 901;
const std::string session = "bench-session";
constexpr std::string_view stop_command = "bench.stop";
constexpr int warm_up = 50;

void ensure_connected() {
    static bool connected = [] {
        ide_test::connect_session(conn, session);
        return true;
    }();
    (void)connected;
}

// The packet the bridge writes for `command` with no arguments and its 2000 ms time-out.
std::string raw_packet(std::string_view command, std::string_view channel_id) {
    ic::ExecuteCommandRequest request;
    request.session_id = session;
    request.command_id = std::string(command);
    request.timeout_ms = static_cast<std::int64_t>(ic::short_command_timeout_ms);
    zuka::rpc::Packet packet{zuka::rpc::PacketType::request, std::string(channel_id), session,
                             corvo::json::encode(request)};
    return corvo::json::to_text(corvo::json::encode(packet));
}

// The IDE: answers every "execute_command" on the connection at once with a payload of `true`,
// until it answers the stop command.
class AnsweringIde {
public:
    AnsweringIde() : thread_(&AnsweringIde::answer_calls) {}
    ~AnsweringIde() {
        const std::string channel = "bench-stop";
        const std::string packet = raw_packet(stop_command, channel);
        try {
            ide_test::run(corvo::towel::zuka_ipc_send(channel, session, packet));
        } catch (const std::exception&) {
            // the IDE has already stopped waiting for calls
        }
        thread_.join();
    }
    AnsweringIde(const AnsweringIde&) = delete;
    AnsweringIde& operator=(const AnsweringIde&) = delete;

private:
    static void answer_calls() {
        const bj::value reply = ide_test::command_reply("true");
        for (;;) {
            auto call = ide_test::next_call(conn, 60s);
            if (!call) return;
            ide_test::answer(conn, call->id, reply);
            if (call->request.at("command_id").as_string() == stop_command) return;
        }
    }

    std::thread thread_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

enum Road { ping = 0, raw_send = 1, bridge = 2 };
double median_us[3]{};

// Times each iteration of `once` (false: no proper reply) after a warm-up.
template <class F>
void time_round_trips(benchmark::State& state, Road road, F once) {
    for (int i = 0; i < warm_up; ++i)
        if (!once()) {
            state.SkipWithError("no proper reply");
            return;
        }
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = once();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("no proper reply");
            return;
        }
    }
    median_us[road] = median(times);
    state.counters["median_us"] = median_us[road];
}

void BM_PingAnswered(benchmark::State& state) {
    ensure_connected();
    std::int64_t id = 1000;
    auto once = [&id] {
        ++id;
        ide_test::send_text(
            conn, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"request","params":[{"packet_type":"request","channel_id":"c","session_id":")" +
                      session +
                      R"(","params":{"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":")" +
                      session + R"("}}}]})");
        auto reply = ide_test::next_written(conn, 5s);
        if (!reply || !reply->is_object()) return false;
        const auto& o = reply->as_object();
        const auto* got = o.if_contains("id");
        return got && got->is_int64() && got->get_int64() == id && o.contains("result");
    };
    time_round_trips(state, ping, once);
}

void BM_RawSend(benchmark::State& state) {
    ensure_connected();
    AnsweringIde ide;
    const std::string channel = "bench-raw";
    const std::string packet = raw_packet(ic::cmd_sql_log_enable, channel);
    auto once = [&] {
        bj::value reply = ide_test::run(corvo::towel::zuka_ipc_send(channel, session, packet));
        return reply.is_object() && reply.as_object().contains("base_resp");
    };
    time_round_trips(state, raw_send, once);
}

void BM_BridgeCall(benchmark::State& state) {
    ensure_connected();
    AnsweringIde ide;
    const auto context = ide_test::context_of(session);
    auto once = [&] {
        auto r = ide_test::run(ic::fetch_sql_log_enable(context));
        return r && *r;
    };
    time_round_trips(state, bridge, once);
}

BENCHMARK(BM_PingAnswered)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSend)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeCall)->Iterations(5000)->Unit(benchmark::kMicrosecond);

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

struct Figure {
    std::string name, measured, reference, ratio, difference;
};

void print_table() {
    std::vector<Figure> rows;
    auto add = [&](const char* name, Road road, Road against, const char* against_name) {
        if (median_us[road] <= 0 || median_us[against] <= 0) return;
        rows.push_back({name, fixed(median_us[road], 1) + " us",
                        fixed(median_us[against], 1) + " us (" + against_name + ")",
                        fixed(median_us[road] / median_us[against], 2) + "x",
                        (median_us[road] >= median_us[against] ? "+" : "") +
                            fixed(median_us[road] - median_us[against], 1) + " us"});
    };
    add("IDE command round trip through the bridge, median", bridge, raw_send, "raw zuka_ipc_send");
    add("  raw zuka_ipc_send of the same packet, median", raw_send, ping, "ping answered");
    std::size_t w[4] = {6, 8, 9, 5};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.measured.size());
        w[2] = std::max(w[2], r.reference.size());
        w[3] = std::max(w[3], r.ratio.size());
    }
    auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                   const std::string& e) {
        std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]), c.c_str(),
                    int(w[3]), d.c_str(), e.c_str());
    };
    std::printf("\n");
    row("figure", "measured", "reference", "ratio", "difference");
    for (const auto& r : rows) row(r.name, r.measured, r.reference, r.ratio, r.difference);
}

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    std::fflush(stdout);
    return 0;
}
