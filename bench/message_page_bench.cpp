// A page of 100 stored messages asked for through corvo-host ("get_messages"), beside what the call
// cannot do without: a plain SELECT of the same rows (an open connection, no records built) plus a
// bare ping round trip through the same host (target: within 3x). The session is made by
// "chat_migrate" into a temporary data folder. The page's time includes this client's parse of the
// reply, which is also timed alone and shown under the table.
//
//   corvo_message_page_bench [Google Benchmark options]

#include "figure_table.hpp"
#include "process_driver.hpp"

#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int page_size = 100;
const std::string session = "bench-page";

json::object request(std::int64_t id, const char* service, const char* method, json::value data,
                     const std::string& project_id) {
    json::object client{{"connect_session_id", "conn-1"}};
    if (!project_id.empty()) client["project_id"] = project_id;
    json::object envelope{{"service", service},
                          {"method", method},
                          {"data", std::move(data)},
                          {"user_info", {{"name", "n"}, {"token", "t"}, {"user_id", "10001"}, {"scope", "s"}}},
                          {"client_info", std::move(client)}};
    json::object packet{{"packet_type", "request"}, {"channel_id", "c"}, {"session_id", "conn-1"},
                        {"params", std::move(envelope)}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{std::move(packet)}}};
}

// corvo-host over a temporary data folder holding one migrated session of 100 messages.
struct Host {
    fs::path dir;
    std::unique_ptr<corvo::test::ChildProcess> child;
    std::unique_ptr<corvo::dal::Connection> db;
    std::string project_id;
    std::int64_t id = 0;
    std::string last_reply;  // the text of the last reply read

    Host() {
        std::string pattern = (fs::temp_directory_path() / "corvo-page-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        child = std::make_unique<corvo::test::ChildProcess>(corvo::test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"--lib", CORVO_LIB_PATH, "--data-dir", (dir / "data").string()},
            .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"}});
        auto made = call("project", "create_project", json::object{{"biz_project_id", "biz"}});
        project_id = std::string(made.at("data").at("project_id").as_string());
        json::array messages;
        for (int i = 0; i < page_size; ++i) {
            const bool user = i % 2 == 0;
            std::string text = user ? "question " + std::to_string(i) : std::string(400, 'a');
            messages.push_back(json::object{{"model_name", "m"},
                                            {"display_model_name", "M"},
                                            {"role", user ? "user" : "assistant"},
                                            {"content", text},
                                            {"turn_id", "t" + std::to_string(i / 2)},
                                            {"status", "success"}});
        }
        auto migrated = call("chat", "chat_migrate",
                             json::object{{"project_id", project_id}, {"session_id", session},
                                          {"created_at", 1700000000000}, {"updated_at", 1700000100000},
                                          {"messages", std::move(messages)}});
        if (migrated.at("code") != 0) throw std::runtime_error("chat_migrate failed: " + json::serialize(migrated));
        auto opened = corvo::dal::Connection::open((dir / "data" / "corvo" / "database.db").string(), false);
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::make_unique<corvo::dal::Connection>(std::move(*opened));
        if (auto keyed = db->apply_key(corvo::dal::derive_db_key(corvo::dal::database_key_material())); !keyed)
            throw std::runtime_error(keyed.error().display());
    }
    ~Host() {
        db.reset();
        child->close_stdin();
        child->wait_exit(20s);
        child.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The reply's params; throws when none comes. Each line is parsed once, as an IDE reads it,
    // into memory of its own that goes with the reply.
    json::object call(const char* service, const char* method, json::value data) {
        const auto want = ++id;
        child->write_line(json::serialize(request(want, service, method, std::move(data), project_id)));
        std::optional<json::value> reply;
        auto line = child->read_line_until(
            [&](const std::string& text) {
                boost::system::error_code ec;
                // Built in place: assigning would copy the value out of its memory.
                reply.emplace(json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>()));
                return !ec && reply->is_object() && !reply->as_object().contains("method") &&
                       reply->as_object().contains("id") && reply->at("id") == want;
            },
            30s);
        if (!line) throw std::runtime_error(std::string("no reply to ") + method + "\n" + child->stderr_text());
        last_reply = *line;
        return std::move(reply->at("result").at("params").as_object());
    }

    // The page's message rows, their contents and their turns, counted.
    std::size_t select_rows() {
        std::size_t rows = 0;
        const std::string where = "session_id = '" + session + "'";
        const std::string sql =
            "SELECT * FROM chat_message WHERE " + where + " AND is_archived = 0 ORDER BY message_index DESC LIMIT " +
            std::to_string(page_size) +
            ";SELECT g.* FROM chat_message_general g JOIN chat_message m ON m.message_id = g.message_id WHERE m." + where +
            ";SELECT c.* FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id WHERE m." + where +
            ";SELECT * FROM chat_turn WHERE " + where + ";";
        auto ran = db->run_statements(sql, [&](const corvo::dal::Row&) { ++rows; });
        if (!ran) throw std::runtime_error(ran.error().display());
        return rows;
    }
};

Host& host() {
    static Host h;
    return h;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Measured {
    double page_us = 0, select_us = 0, ping_us = 0, reply_parse_us = 0;
    std::size_t reply_bytes = 0;
};
Measured& measured() {
    static Measured m;
    return m;
}

template <class Work>
double timed_median(benchmark::State& state, Work work) {
    for (int i = 0; i < 20; ++i) work();
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double m = median(times);
    state.counters["median_us"] = m;
    return m;
}

void BM_GetMessagesPage(benchmark::State& state) {
    auto& h = host();
    try {
        measured().page_us = timed_median(state, [&] {
            auto reply = h.call("chat", "get_messages", json::object{{"session_id", session}, {"page_size", page_size}});
            if (reply.at("code") != 0 || reply.at("data").at("messages").as_array().size() != page_size)
                throw std::runtime_error("wrong page: " + json::serialize(reply).substr(0, 300));
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// What the page's time holds of this client's own work: the parse of one page's reply, as `call`
// parses it. Shown beside the figure, not taken from it.
void BM_ParseOfAPageReply(benchmark::State& state) {
    auto& h = host();
    try {
        (void)h.call("chat", "get_messages", json::object{{"session_id", session}, {"page_size", page_size}});
        const std::string text = h.last_reply;
        measured().reply_bytes = text.size();
        measured().reply_parse_us = timed_median(state, [&] {
            boost::system::error_code ec;
            auto v = json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>());
            if (ec) throw std::runtime_error("the reply does not parse");
            benchmark::DoNotOptimize(v);
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_PlainSelectOfThePage(benchmark::State& state) {
    auto& h = host();
    try {
        measured().select_us = timed_median(state, [&] {
            auto rows = h.select_rows();
            if (rows < 2 * page_size) throw std::runtime_error("rows missing: " + std::to_string(rows));
            benchmark::DoNotOptimize(rows);
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_BarePing(benchmark::State& state) {
    auto& h = host();
    try {
        measured().ping_us = timed_median(state, [&] {
            auto reply = h.call("healthcheck", "ping", nullptr);
            if (reply.at("code") != 0) throw std::runtime_error("ping failed");
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_GetMessagesPage)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseOfAPageReply)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSelectOfThePage)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePing)->Iterations(300)->Unit(benchmark::kMicrosecond);

void print_table() {
    using bench_table::fixed;
    const auto& m = measured();
    if (m.page_us <= 0 || m.select_us <= 0 || m.ping_us <= 0) return;
    const double reference = m.select_us + m.ping_us;
    std::vector<bench_table::Figure> rows{
        {"get_messages, 100-message page, median", fixed(m.page_us / 1000, 3) + " ms",
         fixed(reference / 1000, 3) + " ms (SELECT " + fixed(m.select_us / 1000, 3) + " + ping " +
             fixed(m.ping_us / 1000, 3) + ")",
         fixed(m.page_us / reference, 2) + "x", "<= 3x"}};
    if (m.reply_parse_us > 0)
        rows.push_back({"  of which this client's parse of the " + std::to_string(m.reply_bytes) + "-byte reply",
                        fixed(m.reply_parse_us / 1000, 3) + " ms", "-",
                        fixed(100 * m.reply_parse_us / m.page_us, 0) + "% of the page", ""});
    bench_table::print(rows, "target");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    std::fflush(stdout);
    return 0;
}
