// Reading a chat session's history for a prompt: load_history_messages over 10,000 stored history
// records of one session with a 100k-token budget (rows to records, read scope, summarized
// checkpoint, summary text, model messages), and the repository read alone; beside a plain
// SELECT of the same rows (target: under 50 ms and within 3x of the plain select).
//
//   corvo_history_bench [Google Benchmark options]

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace corvo;
using namespace corvo::history_v2;

constexpr int record_count = 10000;
constexpr int messages_per_turn = 100;
constexpr std::int64_t token_budget = 100000;
const std::string session = "bench-session";

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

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
        std::string pattern = (fs::temp_directory_path() / "corvo-history-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        base::logger().set_level(spdlog::level::warn);
        auto opened = run(dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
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
            r.message_id = message_ids[i / messages_per_turn];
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
            r.token_usage = estimate_messages_tokens(r.messages.raw_messages);
            r.summary = "step " + std::to_string(i) + " read a file";
            r.content_source = "Read";
            r.created_at = 1000 + i;
            r.updated_at = 1000 + i;
            auto created = run(repository->create(r));
            if (!created) throw std::runtime_error(created.error().text());
        }
    }
    ~Store() {
        run(db.close_and_wait());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_LoadHistoryWithinBudget(benchmark::State& state) {
    auto& s = store();
    chat::AgentContext context;
    context.chat_session_id = session;
    auto model = std::make_shared<model::CustomModel>();
    model->model_name = "bench-model";
    for (auto _ : state) {
        auto loaded = run(s.service->load_history_messages(context, nullptr, model, s.message_ids, token_budget, true,
                                                           true, std::nullopt, nullptr));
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
        if (!records || records->size() != record_count) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_RepositoryRead)->Unit(benchmark::kMillisecond);

// The same rows with one plain query and no conversion into records.
void BM_PlainSelectBaseline(benchmark::State& state) {
    auto& s = store();
    std::string marks;
    std::vector<dal::SqlValue> params;
    for (const auto& id : s.message_ids) {
        marks += marks.empty() ? "?" : ", ?";
        params.emplace_back(id);
    }
    params.emplace_back(session);
    const std::string sql = "SELECT * FROM history_v2 WHERE message_id IN (" + marks +
                            ") AND deleted_at = 0 AND session_id = ? ORDER BY id DESC";
    for (auto _ : state) {
        auto r = run(s.db.query_rows({sql, params}));
        if (!r || r->size() != record_count) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PlainSelectBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        const double plain = t.ms("BM_PlainSelectBaseline");
        return std::vector{
            bench_table::beside("load_history_messages, 10,000 records, 100k-token budget",
                                t.ms("BM_LoadHistoryWithinBudget"), plain, "ms", "(plain SELECT)",
                                bench_table::below(50, "ms")),
            bench_table::beside("load_history_messages against the plain SELECT", t.ms("BM_LoadHistoryWithinBudget"),
                                plain, "ms", "(plain SELECT)", bench_table::ratio_at_most(3)),
            bench_table::beside("  the repository read alone", t.ms("BM_RepositoryRead"), plain, "ms", "(plain SELECT)",
                                bench_table::no_target())};
    });
}
