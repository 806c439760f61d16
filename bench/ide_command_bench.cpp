// An IDE command's round trip through the bridge: a typed call (request record, packet, time-out
// race, "execute_command" over the session's connection, reply decoding, telemetry event) to an IDE
// played in-process through the host's C tables, whose answering thread replies to each call at
// once. Beside it, the same road without the bridge: the same packet, built once, sent raw through
// zuka_ipc_send on the same connection; and the library answering a "ping" request there. The
// roads take turns within each iteration (a busy machine moves every round trip by a factor of
// several for seconds at a time); the program prints a table of their medians after the run.

#include "ide_host.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/execute_command_records.hpp"
#include "infrastructure/towel/out.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

// The IDE: reads everything the library writes on the connection, answers each "execute_command"
// at once with a payload of `true` and hands every other message (the library's replies to its
// requests) to `next_reply`; it stops after answering the stop command.
class AnsweringIde {
public:
    AnsweringIde() : thread_([this] { read_connection(); }) {}
    ~AnsweringIde() {
        const std::string channel = "bench-stop";
        const std::string packet = raw_packet(stop_command, channel);
        try {
            ide_test::run(corvo::towel::zuka_ipc_send(channel, session, packet));
        } catch (const std::exception&) {
            // the IDE has already stopped reading
        }
        thread_.join();
    }
    AnsweringIde(const AnsweringIde&) = delete;
    AnsweringIde& operator=(const AnsweringIde&) = delete;

    std::optional<bj::value> next_reply(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) return std::nullopt;
        bj::value v = std::move(replies_.front());
        replies_.pop_front();
        return v;
    }

private:
    void read_connection() {
        const bj::value reply = ide_test::command_reply("true");
        for (;;) {
            auto message = ide_test::next_written(conn, 60s);
            if (!message) return;
            const auto* o = message->if_object();
            const auto* method = o ? o->if_contains("method") : nullptr;
            if (method && method->is_string() && method->get_string() == "execute_command") {
                const auto& request = o->at("params").as_array().at(0).as_object().at("params").as_object();
                ide_test::answer(conn, o->at("id"), reply);
                if (request.at("command_id").as_string() == stop_command) return;
                continue;
            }
            {
                std::lock_guard lock(m_);
                replies_.push_back(std::move(*message));
            }
            cv_.notify_one();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<bj::value> replies_;
    std::thread thread_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

enum Road { ping = 0, raw_send = 1, bridge = 2 };
constexpr const char* road_names[] = {"ping_us", "raw_send_us", "bridge_us"};
double median_us[3]{};

// Each iteration times one round trip of every road, in a rotating order, so that the roads share
// whatever state the machine is in; the figures are their medians.
void BM_RoundTrips(benchmark::State& state) {
    ensure_connected();
    AnsweringIde ide;
    const std::string channel = "bench-raw";
    const std::string packet = raw_packet(ic::cmd_sql_log_enable, channel);
    const auto context = ide_test::context_of(session);
    std::int64_t ping_id = 1000;

    auto once = [&](Road road) -> bool {
        switch (road) {
            case ping: {
                ++ping_id;
                ide_test::send_text(
                    conn,
                    R"({"jsonrpc":"2.0","id":)" + std::to_string(ping_id) +
                        R"(,"method":"request","params":[{"packet_type":"request","channel_id":"c","session_id":")" +
                        session +
                        R"(","params":{"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":")" +
                        session + R"("}}}]})");
                auto reply = ide.next_reply(5s);
                if (!reply || !reply->is_object()) return false;
                const auto& o = reply->as_object();
                const auto* id = o.if_contains("id");
                return id && id->is_int64() && id->get_int64() == ping_id && o.contains("result");
            }
            case raw_send: {
                bj::value reply = ide_test::run(corvo::towel::zuka_ipc_send(channel, session, packet));
                return reply.is_object() && reply.as_object().contains("base_resp");
            }
            case bridge: {
                auto r = ide_test::run(ic::fetch_sql_log_enable(context));
                return r && *r;
            }
        }
        return false;
    };

    for (int i = 0; i < warm_up; ++i)
        for (Road road : {ping, raw_send, bridge})
            if (!once(road)) {
                state.SkipWithError("no proper reply");
                return;
            }
    std::vector<double> times[3];
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < 3; ++k) {
            auto road = static_cast<Road>((turn + k) % 3);
            auto t0 = Clock::now();
            bool ok = once(road);
            times[road].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!ok) {
                state.SkipWithError("no proper reply");
                return;
            }
        }
        ++turn;
    }
    for (Road road : {ping, raw_send, bridge}) {
        median_us[road] = median(times[road]);
        state.counters[road_names[road]] = median_us[road];
    }
}
BENCHMARK(BM_RoundTrips)->Iterations(5000)->Unit(benchmark::kMicrosecond);

using bench_table::fixed;

void print_table() {
    std::vector<bench_table::Figure> rows;
    auto add = [&](const char* name, Road road, Road against, const char* against_name) {
        const std::string difference = median_us[road] > 0 && median_us[against] > 0
                                           ? (median_us[road] >= median_us[against] ? "adds +" : "adds ") +
                                                 fixed(median_us[road] - median_us[against], 1) + " us"
                                           : "-";
        rows.push_back(bench_table::beside(name, median_us[road], median_us[against], "us",
                                           std::string("(") + against_name + ")", bench_table::no_target(difference), 1));
    };
    add("IDE command round trip through the bridge, median", bridge, raw_send, "raw zuka_ipc_send");
    add("  raw zuka_ipc_send of the same packet, median", raw_send, ping, "ping answered");
    bench_table::print(rows);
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
