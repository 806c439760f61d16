// The model lists of several functions answered from the cache rows of the agent database (what the
// model pickers get while the catalogue is still syncing): 14 functions of 20 configurations each,
// beside the SELECTs of those rows alone (target: within 2x).
//
//   corvo_model_list_by_function_bench [Google Benchmark options]

#include "domain/model/model_list_by_function.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using namespace corvo;
using bench_store::run;

// The rows are saved under this id, the context carries it and the reference SELECT filters on it,
// so all three must stay the same.
constexpr const char* user = "bench-user";
// Sets how many configurations are written for each function and is also the count the benchmark
// expects back.
constexpr std::size_t configs_per_function = 20;

// Makes the cached content for one function. Configuration names start with the function's name
// and so differ between functions, while model names repeat. The first entry is the only default,
// and every third one is marked new: 0, 3, 6 and so on to 18, seven of the 20.
model::DetailParamResponse catalogue(const std::string& function) {
    model::DetailParamResponse response;
    for (std::size_t i = 0; i < configs_per_function; ++i) {
        model::ModelConfigInfo config;
        config.config_name = function + "-config-" + std::to_string(i);
        config.usage = model::ModelUsage::chat_completion;
        config.is_default = i == 0;
        // Stored as JSON text within the configuration, not as separate fields.
        config.extra_config = R"({"context_window":{"max":200000,"default":128000},"max_turns":50})";
        model::ModelDisplayConfig display;
        display.display_name = "Model " + std::to_string(i);
        display.model_capability = "text,image";
        display.is_new = i % 3 == 0;
        config.display_config = display;
        model::ModelDetailInfo detail;
        detail.model_name = "model-" + std::to_string(i);
        detail.provider = "provider";
        detail.max_tokens = 8192;
        detail.prompt_max_tokens = 200000;
        detail.encrypted_model_params = std::string(96, 'p');
        config.model_detail_list = std::vector<model::ModelDetailInfo>{detail};
        response.data.config_info_list.push_back(std::move(config));
    }
    return response;
}

// Holds what both benchmarks share. The member order matters: the cache is constructed from the
// database, so the database has to be declared first, and it is then also destroyed last.
struct Store {
    bench_store::TempDatabase database{"model-list"};
    std::shared_ptr<const model::ModelConfigDbCache> cache =
        std::make_shared<model::ModelConfigDbCache>(database.db);
    model::SharedModelManager manager;  // empty: the answer comes from the rows
    chat::AgentContext context;
    // Names in the order their rows were written. They serve as the request of one benchmark and
    // as the SELECT parameters of the other, so both cover the same rows.
    std::vector<std::string> functions;

    Store() {
        context.user_info.user_id = user;
        for (auto function : model::default_sync_functions) {
            std::string name(model::raw_chat_function_wire_name(function));
            // Writes one row per function. The "prod" given here has to match the env value of the
            // SELECT below. A failed write throws, so no timing is taken over an incomplete set of
            // rows.
            if (!run(cache->save_model_config_cache(user, "prod", name, catalogue(name))))
                throw std::runtime_error("cannot write the cache rows");
            functions.push_back(std::move(name));
        }
    }
};

// Created on first use. Both benchmarks call it ahead of their loops, so writing the rows is not
// part of the measured time.
Store& store() {
    static Store s;
    return s;
}

void BM_ModelListByFunctionFromCache(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        // Dependencies and request are moved into the call, so they are made anew on each
        // iteration. The manager and the cache behind them stay those of the store.
        model::ModelListByFunctionDeps deps;
        deps.manager = &s.manager;
        deps.cache = s.cache;
        model::GetModelListByFunctionRequest request{s.functions, false};
        auto listed = run(model::model_list_by_function(std::move(deps), s.context, std::move(request),
                                                        std::chrono::steady_clock::now()));
        // Guards against timing a wrong answer: there must be one list per function, and the first
        // must hold all 20 models. The order of the tests matters, as the list may be looked into
        // only after the result is known to exist.
        if (!listed || listed->list.size() != s.functions.size() ||
            listed->list.front().models.size() != configs_per_function)
            state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ModelListByFunctionFromCache)->Unit(benchmark::kMillisecond);

// The same rows by the same SELECT, their texts only.
void BM_CacheRowSelects(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& function : s.functions) {
            // One query per function, with the parameters in the order of the question marks:
            // user, env, function.
            dal::Statement select{"SELECT config_data FROM model_config_cache\n             WHERE user_id = ? AND env = ? AND function = ?",
                                  {std::string(user), std::string("prod"), function}};
            auto row = run(s.database.db.query_first_row(std::move(select)));
            // The first test catches a failed query, the second a query that found no row. Only
            // after both is the text read, and its length is added up so that the fetched data is
            // really used.
            if (!row || !*row) state.SkipWithError("no row");
            else bytes += (*row)->get_text("config_data").value_or("").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_CacheRowSelects)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio compares the full answer with its SELECTs alone: if those take 3 ms, the target allows
// the list up to 6 ms.
int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("model_list_by_function, 14 functions from the cache rows",
                                               t.ms("BM_ModelListByFunctionFromCache"), t.ms("BM_CacheRowSelects"),
                                               "ms", "(their SELECTs)", bench_table::ratio_at_most(2))};
    });
}
