// A page of 100 stored messages asked for through corvo-host ("get_messages"), beside what the call
// cannot do without: the same rows read through the C API (an open connection, statements prepared
// once, no records built) plus a bare ping round trip through the same host (target: within 3x). The session is made by
// "chat_migrate" into a temporary data folder. The page's time includes this client's check of the
// reply (`check_line`: one pass over the whole line that finds its id, its code and the number of
// its messages and proves the line whole), not a parse into a value; the full parse of one reply,
// as an IDE reads it, is timed alone and shown under the table.
//
//   corvo_message_page_bench [Google Benchmark options]

#include "figure_table.hpp"
#include "process_driver.hpp"

#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// What the page's check finds in a reply line without building its value: the top-level "id",
// "result"."params"."code", whether the line has a top-level "method", and the number of entries
// of "result"."params"."data"."messages". One pass: each string is skipped to its closing quote
// (a quote inside a string is always escaped), brackets are counted outside strings, and the line
// must close its first bracket at its last byte, so a reply cut short or run together with
// another does not pass. Texts are not checked further (escapes, UTF-8): a full parse of the same
// reply is timed beside it.
struct PageCheck {
    std::optional<std::int64_t> id, code;
    std::optional<std::size_t> messages;
    bool has_method = false;
};

std::optional<PageCheck> check_line(std::string_view text) {
    constexpr int path_depth = 4;
    PageCheck out;
    std::string_view keys[path_depth + 1];  // the last key read in each open object, by depth
    int depth = 0;
    int list_depth = -1;  // the depth inside "messages", once it opens
    std::size_t entries = 0;
    auto at = [&](std::initializer_list<std::string_view> path) {
        if (depth != static_cast<int>(path.size())) return false;
        int k = 1;
        for (auto key : path)
            if (keys[k++] != key) return false;
        return true;
    };
    auto integer_at = [&](std::size_t i) -> std::optional<std::int64_t> {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
        if (ec != std::errc{}) return std::nullopt;
        return v;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"': {
                if (depth == list_depth && entries == 0) entries = 1;
                std::size_t close = i;
                for (;;) {
                    close = text.find('"', close + 1);
                    if (close == std::string_view::npos) return std::nullopt;
                    std::size_t slashes = 0;
                    while (text[close - 1 - slashes] == '\\') ++slashes;
                    if (slashes % 2 == 0) break;
                }
                const std::string_view string = text.substr(i + 1, close - i - 1);
                i = close;
                if (i + 1 < text.size() && text[i + 1] == ':') {
                    if (depth >= 1 && depth <= path_depth) keys[depth] = string;
                    if (depth == 1 && string == "method") out.has_method = true;
                    ++i;
                    if (at({"id"})) out.id = integer_at(i + 1);
                    if (at({"result", "params", "code"})) out.code = integer_at(i + 1);
                }
                break;
            }
            case '{':
            case '[':
                if (depth == list_depth && entries == 0) entries = 1;
                if (text[i] == '[' && at({"result", "params", "data", "messages"})) {
                    list_depth = depth + 1;
                    entries = 0;
                }
                if (++depth <= path_depth) keys[depth] = {};
                break;
            case '}':
            case ']':
                if (depth == list_depth) {
                    out.messages = entries;
                    list_depth = -1;
                }
                if (--depth < 0) return std::nullopt;
                if (depth == 0 && i + 1 != text.size()) return std::nullopt;
                break;
            case ',':
                if (depth == list_depth) ++entries;
                break;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            default:
                if (depth == list_depth && entries == 0) entries = 1;
                break;
        }
    }
    if (depth != 0 || text.empty() || text.back() != '}') return std::nullopt;
    return out;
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
        selects.clear();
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

    // The page of `page_size` messages, its reply checked (not parsed into a value); throws when it
    // does not come whole or does not succeed.
    void call_page() {
        const auto want = ++id;
        child->write_line(json::serialize(request(
            want, "chat", "get_messages", json::object{{"session_id", session}, {"page_size", page_size}}, project_id)));
        std::optional<PageCheck> checked;
        auto line = child->read_line_until(
            [&](const std::string& text) {
                checked = check_line(text);
                return checked && !checked->has_method && checked->id == want;
            },
            30s);
        if (!line) throw std::runtime_error("no reply to get_messages\n" + child->stderr_text());
        if (checked->code != 0 || checked->messages != std::size_t(page_size))
            throw std::runtime_error("wrong page: " + line->substr(0, 300));
        last_reply = std::move(*line);
    }

    // The page's message rows, their contents and their turns through the C API: the statements
    // prepared once and reset for each read, every column of every row read where it stands;
    // the rows counted.
    std::size_t select_rows() {
        if (selects.empty()) {
            const char* texts[] = {
                "SELECT * FROM chat_message WHERE session_id = ? AND is_archived = 0 ORDER BY message_index DESC "
                "LIMIT ?",
                "SELECT g.* FROM chat_message_general g JOIN chat_message m ON m.message_id = g.message_id "
                "WHERE m.session_id = ?",
                "SELECT c.* FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id "
                "WHERE m.session_id = ?",
                "SELECT * FROM chat_turn WHERE session_id = ?"};
            for (const char* text : texts) {
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v3(db->raw(), text, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
                    throw std::runtime_error(sqlite3_errmsg(db->raw()));
                selects.emplace_back(st, &sqlite3_finalize);
            }
        }
        std::size_t rows = 0, bytes = 0;
        for (const auto& held : selects) {
            sqlite3_stmt* st = held.get();
            sqlite3_bind_text(st, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
            if (sqlite3_bind_parameter_count(st) > 1) sqlite3_bind_int(st, 2, page_size);
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                ++rows;
                for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
                    if (sqlite3_column_type(st, c) == SQLITE_INTEGER) bytes += sizeof(sqlite3_column_int64(st, c));
                    else bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c)) + (sqlite3_column_blob(st, c) != nullptr);
                }
            }
            sqlite3_reset(st);
            if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db->raw()));
        }
        benchmark::DoNotOptimize(bytes);
        return rows;
    }
    std::vector<std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>> selects;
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
    double page_us = 0, select_us = 0, ping_us = 0, reply_parse_us = 0, reply_check_us = 0;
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
        measured().page_us = timed_median(state, [&] { h.call_page(); });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// A full parse of one page's reply, as `call` parses a reply and an IDE reads it. Shown under the
// figure, which holds only the check.
void BM_ParseOfAPageReply(benchmark::State& state) {
    auto& h = host();
    try {
        h.call_page();
        const std::string text = h.last_reply;
        measured().reply_bytes = text.size();
        measured().reply_parse_us = timed_median(state, [&] {
            boost::system::error_code ec;
            auto v = json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>());
            if (ec) throw std::runtime_error("the reply does not parse");
            benchmark::DoNotOptimize(v);
        });
        // The check reads what the parse reads.
        {
            boost::system::error_code ec;
            auto v = json::parse(text, ec);
            auto checked = check_line(text);
            if (ec || !checked || checked->id != v.at("id").as_int64() ||
                checked->code != v.at("result").at("params").at("code").as_int64() ||
                checked->messages != v.at("result").at("params").at("data").at("messages").as_array().size())
                throw std::runtime_error("the check and the parse read the reply differently");
        }
        std::vector<double> checks;
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            auto checked = check_line(text);
            checks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!checked || checked->messages != std::size_t(page_size)) throw std::runtime_error("the reply does not check");
        }
        measured().reply_check_us = median(std::move(checks));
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
    const bool parts = m.select_us > 0 && m.ping_us > 0;
    const double reference = parts ? m.select_us + m.ping_us : 0;
    std::vector<bench_table::Figure> rows{bench_table::beside(
        "get_messages, 100-message page, median", m.page_us / 1000, reference / 1000, "ms",
        parts ? "(SELECT " + fixed(m.select_us / 1000, 3) + " + ping " + fixed(m.ping_us / 1000, 3) + ")" : "",
        bench_table::ratio_at_most(3), 3)};
    if (m.reply_parse_us > 0 && m.page_us > 0)
        rows.push_back({"  a full parse of the " + std::to_string(m.reply_bytes) + "-byte reply (not in the page)",
                        fixed(m.reply_parse_us / 1000, 3) + " ms", "-",
                        fixed(100 * m.reply_parse_us / m.page_us, 0) + "% of the page", bench_table::no_target()});
    if (m.reply_check_us > 0 && m.page_us > 0)
        rows.push_back({"  of which this client's check of the reply", fixed(m.reply_check_us / 1000, 3) + " ms", "-",
                        fixed(100 * m.reply_check_us / m.page_us, 0) + "% of the page", bench_table::no_target()});
    bench_table::print(rows);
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
