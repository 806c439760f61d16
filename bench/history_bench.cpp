// Reading a chat session's history for a prompt: load_history_messages over 10,000 stored history
// records of one session with a 100k-token budget (rows to records, read scope, summarized
// checkpoint, summary text, model messages), and the repository read alone; beside the least
// work of the same kind: the same rows and columns read through SQLite's C API in the same parts on
// the same read connections, nothing converted (target: under 50 ms and within 3x of that read).
//
//   corvo_history_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using namespace corvo;
using namespace corvo::history_v2;

// 10,000 records at 100 to a turn make 100 message ids, m-0 to m-99.
constexpr int record_count = 10000;
constexpr int messages_per_turn = 100;
constexpr std::int64_t token_budget = 100000;
const std::string session = "bench-session";

// Starts the coroutine on the task runtime and blocks the calling thread until it is done; get()
// rethrows what the coroutine threw. Call it from outside that runtime, since on one of its
// threads it would hold up a thread the work may need.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// The hook handed to the history service in Store: it answers nullopt for any turn, so no query
// limit comes into the measurement.
boost::asio::awaitable<std::optional<std::uint64_t>> no_query_limit(chat::SharedTurnFacts,
                                                                   const chat::AgentContext&) {
    co_return std::nullopt;
}

LLMRawMultiContent text_part(std::string text) {
    return LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt};
}

// One migrated database in a temporary folder, filled once, removed at exit.
struct Store {
    fs::path dir;
    dal::AgentDbConnection db;
    std::shared_ptr<HistoryV2RepositoryImpl> repository;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    std::vector<std::string> message_ids;

    Store() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; pattern
        // then holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "corvo-history-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        base::logger().set_level(spdlog::level::warn);
        auto opened = run(dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
        // The repository, the service and the server history all work on this one database, so the
        // two history benchmarks and the plain read see the same rows.
        repository = std::make_shared<HistoryV2RepositoryImpl>(db);
        service = std::make_shared<HistoryV2ServiceImpl>(repository,
                                                         std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(db),
                                                         HistoryServiceHooks{no_query_limit});
        for (int t = 0; t < record_count / messages_per_turn; ++t) message_ids.push_back("m-" + std::to_string(t));
        for (int i = 0; i < record_count; ++i) {
            HistoryV2Entity r;
            r.history_v2_id = "h-" + std::to_string(i);
            r.session_id = session;
            // Integer division gives 100 records in a row the same turn: record 250 belongs to
            // m-2.
            r.message_id = message_ids[i / messages_per_turn];
            // A record holds a pair, the assistant's call and the tool's result, joined by the
            // same id c-i; a result is matched to its call through that id.
            LLMRawChatMessage call;
            call.role = "assistant";
            call.content.push_back(text_part("Looking at step " + std::to_string(i) + std::string(150, 'a')));
            call.tool_calls = std::vector<LLMRawToolcallItem>{
                {0, "c-" + std::to_string(i), "function", {"Read", R"({"path":"src/file.cpp"})"}}};
            LLMRawChatMessage result;
            result.role = "tool";
            result.tool_call_id = "c-" + std::to_string(i);
            result.content.push_back(text_part(std::string(600, 'r')));
            r.messages.raw_messages = {call, result};
            r.messages.mode = HistoryV2MessagesMode::FunctionCall;
            // Estimated from the messages themselves, so it must come after raw_messages is
            // filled.
            r.token_usage = estimate_messages_tokens(r.messages.raw_messages);
            r.summary = "step " + std::to_string(i) + " read a file";
            r.content_source = "Read";
            // The times rise with i, so the order by time is the order of insertion.
            r.created_at = 1000 + i;
            r.updated_at = 1000 + i;
            auto created = run(repository->create(r));
            if (!created) throw std::runtime_error(created.error().text());
        }
    }
    ~Store() {
        // The database is closed, and the close waited for, before its folder is deleted. This
        // runs at program exit, because store() keeps the object in a static, so the task runtime
        // must still work then.
        run(db.close_and_wait());
        std::error_code ec;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program; a folder that can't be deleted is left behind.
        fs::remove_all(dir, ec);
    }
};

Store& store() {
    // Filled on the first call. The three benchmarks call store() ahead of their loops, which
    // keeps the 10,000 inserts out of the times.
    static Store s;
    return s;
}

void BM_LoadHistoryWithinBudget(benchmark::State& state) {
    auto& s = store();
    chat::AgentContext context;
    // The load gets its session through the context; it must be the one the records were stored
    // under.
    context.chat_session_id = session;
    auto model = std::make_shared<model::CustomModel>();
    model->model_name = "bench-model";
    for (auto _ : state) {
        auto loaded = run(s.service->load_history_messages(context, nullptr, model, s.message_ids, token_budget, true,
                                                           true, std::nullopt, nullptr));
        // An empty history counts as a failure too: it would load very quickly and give a figure
        // that looks good but measures nothing.
        if (!loaded || loaded->messages.empty()) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadHistoryWithinBudget)->Unit(benchmark::kMillisecond);

// The repository read alone: rows to records and the read scope.
void BM_RepositoryRead(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto records = run(s.repository->get_history_messages_by_message_ids(std::nullopt, s.message_ids, session,
                                                                             std::nullopt, AgentTreeScope{}));
        // The budget does not apply here, so the full 10,000 records have to come back.
        if (!records || records->size() != record_count) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_RepositoryRead)->Unit(benchmark::kMillisecond);

// The same rows through the C API, read as the repository reads them: its columns, the session's
// id range cut into the same parts, each part on a read connection of the same pool at once; every
// column's bytes taken, nothing converted or kept.
constexpr std::int64_t ids_per_part = 1000;
// Upper limit on the parts, and so on the connections reading at once, however wide the id range
// is.
constexpr std::int64_t most_parts = 8;

// Finds the session's lowest and highest id, cuts that range into parts, reads the parts side by
// side on read connections and adds up their rows. The bounds query is inside the loop, so it is
// part of the reference time.
void BM_PlainSelectBaseline(benchmark::State& state) {
    auto& s = store();
    std::string marks;
    // One placeholder per message id, 100 here. The order in the SQL text fixes the binding order
    // below: ids at 1 to 100, the session at 101, the first and last row id of the part at 102 and
    // 103.
    for (std::size_t i = 0; i < s.message_ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
    const std::string sql = "SELECT " + dal::model::select_list(dal::model::columns<HistoryV2Row>()) +
                            " FROM history_v2 WHERE message_id IN (" + marks +
                            ") AND deleted_at = 0 AND session_id = ? AND id >= ? AND id <= ? ORDER BY id ASC";
    for (auto _ : state) {
        auto bounds = run(s.db.query_first_row(
            dal::Statement{"SELECT MIN(id), MAX(id) FROM history_v2 WHERE session_id = ?", {session}}));
        if (!bounds || !*bounds) {
            state.SkipWithError("no bounds");
            break;
        }
        // Relies on the session having rows, which the filled store provides. Over no rows MIN and
        // MAX are NULL in SQLite, and std::get would throw.
        const std::int64_t lo = std::get<std::int64_t>((*bounds)->values.at(0));
        const std::int64_t hi = std::get<std::int64_t>((*bounds)->values.at(1));
        const std::int64_t span = hi - lo + 1;
        // For ids 1 to 10,000 the span is 10,000, which asks for 10 parts and is cut to 8. A span
        // under 1,000 gives 0 and is raised to 1, which also keeps the next line from dividing by
        // zero.
        const std::int64_t parts = std::clamp<std::int64_t>(span / ids_per_part, 1, most_parts);
        // Rounded up, so the parts reach the highest id: 2,501 ids in 2 parts give a step of
        // 1,251, where 1,250 would leave the last row out. With 10,000 ids in 8 parts the step is
        // 1,250.
        const std::int64_t step = (span + parts - 1) / parts;
        // Runs for several parts at the same time, so it only reads what it captures and keeps its
        // statement and counters local. The captures by reference hold because run() below blocks
        // until the parts are done.
        common::PartJob<std::size_t> part_job = [&](dal::Connection& conn, std::size_t part) -> common::RepoResult<std::size_t> {
            sqlite3_stmt* st = nullptr;
            // Prepared anew for each part, as a statement belongs to the connection that made it.
            // On an error SQLite leaves st null, so there is nothing to finalize before the early
            // return.
            if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
                return std::unexpected(common::system_error(sqlite3_errmsg(conn.raw())));
            int at = 1;
            // Parameter indexes start at 1 in SQLite. SQLITE_STATIC makes it use the strings
            // without a copy, so they must outlive the statement; the ids live in the store and
            // the session is a global.
            for (const auto& id : s.message_ids) sqlite3_bind_text(st, at++, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, at++, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
            const std::int64_t first = lo + static_cast<std::int64_t>(part) * step;
            sqlite3_bind_int64(st, at++, first);
            // The last part may reach past the range and is cut at hi. With ids 1 to 10,000, part
            // 0 reads 1 to 1,250 and part 7 reads 8,751 to 10,000, so no row is read twice.
            sqlite3_bind_int64(st, at, std::min(hi, first + step - 1));
            std::size_t rows = 0, bytes = 0;
            // The loop also ends when a step fails. Such a part returns fewer rows, and the check
            // of the total after the parts are joined notices it.
            while (sqlite3_step(st) == SQLITE_ROW) {
                ++rows;
                for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
                    if (sqlite3_column_type(st, c) == SQLITE_INTEGER) bytes += sizeof(sqlite3_column_int64(st, c));
                    else bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c)) + (sqlite3_column_blob(st, c) != nullptr);
                }
            }
            // The connection outlives this job, and SQLite refuses to close a connection that
            // still has open statements, so the statement has to go here.
            sqlite3_finalize(st);
            benchmark::DoNotOptimize(bytes);
            return rows;
        };
        auto counted = run(common::on_read_connections<std::size_t>(s.db, static_cast<std::size_t>(parts), part_job));
        std::size_t rows = 0;
        // If a part failed, rows stays 0 and the comparison below reports the failure, so no
        // separate error branch is needed.
        if (counted) for (std::size_t n : *counted) rows += n;
        if (rows != static_cast<std::size_t>(record_count)) state.SkipWithError("query failed");
    }
}
BENCHMARK(BM_PlainSelectBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        const double reference = t.ms("BM_PlainSelectBaseline");
        const char* note = "(the rows through the C API)";
        // The first row judges the time itself and the second the ratio: 40 ms beside a 10 ms
        // reference is under 50 ms and holds, but at 4.00x misses the second target. When a filter
        // skips the reference, the first row is still judged and the two ratio rows read "not
        // measured".
        return std::vector{
            bench_table::beside("load_history_messages, 10,000 records, 100k-token budget",
                                t.ms("BM_LoadHistoryWithinBudget"), reference, "ms", note, bench_table::below(50, "ms")),
            bench_table::beside("load_history_messages against the same rows read alone",
                                t.ms("BM_LoadHistoryWithinBudget"), reference, "ms", note, bench_table::ratio_at_most(3)),
            bench_table::beside("  the repository read alone", t.ms("BM_RepositoryRead"), reference, "ms", note,
                                bench_table::ratio_at_most(3))};
    });
}
