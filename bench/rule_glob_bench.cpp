// The file rules of 10,000 workspace paths among a project's 200 file rules of 5 globs each, beside
// one RE2::Set of all the translated patterns.
//
//   corvo_rule_glob_bench [Google Benchmark options]

#include "domain/rules/rule_service.hpp"

#include "figure_table.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <re2/re2.h>
#include <re2/set.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace rules = corvo::rules;

std::vector<std::vector<std::string>> rule_globs() {
    static const char* extensions[] = {"ts", "tsx", "js", "py", "go", "rs", "java", "kt", "md", "json"};
    std::vector<std::vector<std::string>> out;
    for (int r = 0; r < 200; ++r) {
        const std::string ext = extensions[r % 10];
        out.push_back({"src/module" + std::to_string(r) + "/**/*." + ext, "*.gen" + std::to_string(r) + "." + ext,
                       "test/**/case" + std::to_string(r) + "_*." + ext, "docs/{guide,api}" + std::to_string(r) + "/*.md",
                       "lib/pkg" + std::to_string(r) + "/[a-m]*." + ext});
    }
    return out;
}

const std::vector<std::string>& paths() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        static const char* extensions[] = {"ts", "tsx", "js", "py", "go", "rs", "java", "kt", "md", "json"};
        for (int i = 0; i < 10000; ++i)
            out.push_back("src/module" + std::to_string(i % 250) + "/sub" + std::to_string(i % 7) + "/deep/file" +
                          std::to_string(i) + "." + extensions[i % 10]);
        return out;
    }();
    return list;
}

// The project's rules loaded as the IDE reports them, then the file rules of each path.
void BM_RulesOfEachPath(benchmark::State& state) {
    std::vector<corvo::ide_command::RuleDetail> details;
    int n = 0;
    for (const auto& globs : rule_globs()) {
        boost::json::array list;
        for (const auto& g : globs) list.emplace_back(g);
        corvo::ide_command::RuleDetail detail;
        detail.file_path = "/w/.vemo/rules/r" + std::to_string(n++) + ".md";
        detail.content = "rule";
        detail.mode = "applyToSpecificFiles";
        detail.metadata = boost::json::object{{"globs", std::move(list)}};
        details.push_back(std::move(detail));
    }
    rules::RuleServiceImpl index(
        [details](corvo::chat::AgentContext, std::string scope, std::optional<std::vector<std::string>>)
            -> boost::asio::awaitable<std::expected<corvo::ide_command::GetRulesDetailsResponse, std::string>> {
            corvo::ide_command::GetRulesDetailsResponse reply;
            // A reply for another scope stays empty, so the 200 rules are not handed out again
            // under a second scope.
            if (scope == "project") reply.rules = details;
            co_return reply;
        },
        nullptr);
    // get() blocks until loading has ended and rethrows what the coroutine threw, so no path is
    // looked up in a half-filled index.
    boost::asio::co_spawn(corvo::base::task_runtime().executor(), index.load_rules({}, std::nullopt), boost::asio::use_future)
        .get();
    std::size_t matched = 0;
    for (auto _ : state) {
        // Reset for each pass, so the check after the loop sees one pass's count and not a sum
        // that grows with the iterations.
        matched = 0;
        for (const auto& path : paths()) matched += index.get_rules_for_file(path).size();
        benchmark::DoNotOptimize(matched);
    }
    if (matched == 0) state.SkipWithError("no path matched a rule");
}
BENCHMARK(BM_RulesOfEachPath)->Unit(benchmark::kMillisecond);

// Reference: every translated pattern in one anchored set, one match per path.
void BM_OneSetOfAllPatterns(benchmark::State& state) {
    RE2::Options options;
    options.set_dot_nl(true);
    // Anchoring at both ends makes a pattern cover the whole path; without it a pattern could hit
    // on a part of a longer path.
    RE2::Set set(options, RE2::ANCHOR_BOTH);
    for (const auto& globs : rule_globs())
        for (const auto& glob : globs)
            if (auto expression = rules::translate_rule_glob(rules::normalize_rule_glob(glob))) set.Add(*expression, nullptr);
    // A set can be matched once it is compiled and takes no more patterns after that, so this has
    // to stand between the two loops.
    set.Compile();
    std::vector<int> hits;
    for (auto _ : state) {
        std::size_t matched = 0;
        for (const auto& path : paths()) {
            hits.clear();
            // hits receives the indexes of the matching patterns, so this sum counts patterns,
            // while the other benchmark counts the entries get_rules_for_file returns.
            if (set.Match(path, &hits)) matched += hits.size();
        }
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_OneSetOfAllPatterns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        // The two strings must stay equal to the benchmark function names, under which BENCHMARK
        // registers them.
        auto by_rule = reporter.adjusted("BM_RulesOfEachPath");
        auto one_set = reporter.adjusted("BM_OneSetOfAllPatterns");
        return std::vector{
            bench_table::beside("10,000 paths x 200 rules of 5 globs", by_rule, one_set, "ms",
                "(one RE2::Set of the translated patterns)", bench_table::ratio_at_most(2), 1)};
    });
}
