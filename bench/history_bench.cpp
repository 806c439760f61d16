// Reading a chat session's history for a prompt: 10,000 stored history records of one session,
// read through the repository (rows to records, read scope) and cut to a 100k-token budget with
// the summarized checkpoint and summary text, then turned into model messages; beside a plain
// SELECT of the same rows (target: under 50 ms and within 3x of the plain select).
//
//   corvo_history_bench [Google Benchmark options]

#include "domain/history_v2/history_budget.hpp"
#include "domain/history_v2/history_v2_repository.hpp"
#include "domain/history_v2/model_messages.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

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

LLMRawMultiContent text_part(std::string text) {
    return LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt};
}

// One migrated database in a temporary folder, filled once, removed at exit.
struct Store {
    fs::path dir;
    dal::AgentDbConnection db;
    std::unique_ptr<HistoryV2RepositoryImpl> repository;
    std::vector<std::string> message_ids;

    Store() {
        std::string pattern = (fs::temp_directory_path() / "corvo-history-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        base::logger().set_level(spdlog::level::warn);
        auto opened = run(dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
        repository = std::make_unique<HistoryV2RepositoryImpl>(db);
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
    for (auto _ : state) {
        auto records = run(s.repository->get_history_messages_by_message_ids(std::nullopt, s.message_ids, session,
                                                                             std::nullopt, AgentTreeScope{}));
        if (!records || records->size() != record_count) {
            state.SkipWithError("wrong record count");
            break;
        }
        const auto limits = history_token_limits(std::nullopt);
        std::size_t checkpoint = stored_summarized_checkpoint(*records);
        std::int64_t sum = 0;
        for (std::size_t i = checkpoint; i < records->size(); ++i) sum = saturating_add(sum, (*records)[i].token_usage);
        if (sum > token_budget)
            checkpoint = choose_summarized_checkpoint(*records, limits.kept_history_token_limit,
                                                      limits.kept_history_message_count_limit, true);
        std::vector<LLMRawChatMessage> out;
        LLMRawChatMessage summary;
        summary.role = "user";
        summary.content.push_back(text_part(build_summary_text(*records, checkpoint, limits.summary_message_token_limit)));
        out.push_back(std::move(summary));
        std::vector<HistoryV2Entity> kept(std::make_move_iterator(records->begin() + checkpoint),
                                          std::make_move_iterator(records->end()));
        for (auto& r : user_append_process(std::move(kept))) {
            auto messages = to_model_messages(HistoryV2MessagesMode::FunctionCall, std::move(r), true);
            out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
        }
        benchmark::DoNotOptimize(out);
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

BENCHMARK_MAIN();
