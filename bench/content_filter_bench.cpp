// The content filter over a 100 KB message with 20 masking rules of 5 patterns each, beside the
// same patterns compiled once and run over the message with RE2's global replace.
//
//   corvo_content_filter_bench [Google Benchmark options]

#include "domain/content_security/content_filter.hpp"

#include "figure_table.hpp"

#include <re2/re2.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace cs = corvo::content_security;

// The text is built on the first call and kept for the life of the program, so both benchmarks
// scan the same bytes.
const std::string& message() {
    static const std::string text = [] {
        std::string s;
        // The size is checked before a line is added, so the last line stays whole and the text
        // may run a few bytes past 102,400.
        for (int i = 0; s.size() < 100 * 1024; ++i)
            s += "line " + std::to_string(i) + ": call 1380013" + std::to_string(1000 + i % 9000) +
                 " or mail user" + std::to_string(i) + "@example.com about ticket T-" + std::to_string(i) + "\n";
        return s;
    }();
    return text;
}

// Pattern k of a rule lands at index rule * 5 + k, and rules() relies on that order. Of the 100
// patterns only two match the message; the other 98 scan it and find nothing.
std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (int rule = 0; rule < 20; ++rule)
        for (int k = 0; k < 5; ++k) {
            switch (k) {
                case 0: out.push_back("secret-" + std::to_string(rule) + "-\\d+"); break;
                case 1: out.push_back("key_" + std::to_string(rule) + "=[A-Za-z0-9]{16}"); break;
                // Rule 0 matches the phone numbers: seven fixed digits and four from 1000 + i %
                // 9000 make eleven, as in 13800131000 on the first line.
                case 2: out.push_back(rule == 0 ? "\\d{11}" : "AKIA" + std::to_string(rule) + "[A-Z0-9]{12}"); break;
                case 3: out.push_back(rule == 1 ? "[a-z0-9]+@example\\.com" : "token" + std::to_string(rule) + ":[a-f0-9]{32}"); break;
                default: out.push_back("pw" + std::to_string(rule) + "=\\S+"); break;
            }
        }
    return out;
}

const std::vector<cs::ContentSecurityRule>& rules() {
    static const std::vector<cs::ContentSecurityRule> list = [] {
        std::vector<cs::ContentSecurityRule> out;
        const auto all = patterns();
        for (int rule = 0; rule < 20; ++rule) {
            cs::ContentSecurityRule r;
            r.rule_name = "rule-" + std::to_string(rule);
            r.action_type = cs::ActionType::Desensitize;
            r.is_enabled = true;
            for (int k = 0; k < 5; ++k)
                r.rule_details.push_back(cs::ContentSecurityRuleDetail{"d", "d", all[rule * 5 + k], std::nullopt, k});
            out.push_back(std::move(r));
        }
        return out;
    }();
    return list;
}

void BM_RunContentFilter(benchmark::State& state) {
    for (auto _ : state) {
        auto result = cs::run_content_filter(message(), rules());
        benchmark::DoNotOptimize(result);
        // Both matching patterns belong to masking rules, so any other outcome means the filter
        // did not do the work being timed, and the figure is marked as an error.
        if (!std::holds_alternative<cs::FilterDesensitized>(result)) state.SkipWithError("nothing was masked");
    }
}
BENCHMARK(BM_RunContentFilter)->Unit(benchmark::kMillisecond);

// Reference: the same patterns compiled once, each replaced over the text in turn.
void BM_PrecompiledReplace(benchmark::State& state) {
    std::vector<std::unique_ptr<RE2>> compiled;
    // Compiling happens before the timed loop, so the reference pays for matching and replacing
    // only.
    for (const auto& p : patterns()) compiled.push_back(std::make_unique<RE2>(p));
    for (auto _ : state) {
        // GlobalReplace edits its text in place, so each iteration needs a fresh copy; a second
        // pass over masked text would find no phone numbers or addresses left. The copy is part of
        // the measured time.
        std::string text = message();
        for (const auto& re : compiled) RE2::GlobalReplace(&text, *re, "***");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PrecompiledReplace)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        // Results are looked up by the names registered above, so a renamed benchmark must be
        // renamed here too.
        auto filter = reporter.adjusted("BM_RunContentFilter");
        auto precompiled = reporter.adjusted("BM_PrecompiledReplace");
        return std::vector{
            bench_table::beside("run_content_filter, 20 rules x 5 patterns, 100 KB", filter, precompiled, "ms",
                "(the patterns precompiled, global replace)", bench_table::ratio_at_most(3), 1)};
    });
}
