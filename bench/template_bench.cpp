// Prompt template rendering: a 200-line template with loops, conditionals and filters rendered
// from the cache (target: under 1 ms), and its first compile, beside the same text assembled by hand
// with string appends.
//
//   corvo_template_bench [Google Benchmark options]

#include "infrastructure/util/prompt_template.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

namespace {

namespace bj = boost::json;
using corvo::util::render_prompt_template;
using corvo::util::Template;

// 200 lines: 90 header lines, a loop over files (9 lines), a loop over rules (2 lines), 99 footer lines.
std::string make_template() {
    // The counts here and in the two loop blocks below add up to the 200 lines: 90 + 9 + 2 + 99.
    // The by-hand bench repeats the 90 and the 99, so change them in both places.
    std::string t;
    // Each header line names a variable the context lacks, so "default" supplies it.
    for (int i = 0; i < 90; ++i) t += "Header line {{ i_" + std::to_string(i) + " | default('none') }} for {{ user.name }}.\n";
    t += "{% for f in files %}\n"
         "<file path=\"{{ f.path }}\" index=\"{{ loop.index }}\">\n"
         "{% if f.language == 'python' %}language: Python{% else %}language: {{ f.language | upper }}{% endif %}\n"
         "lines {{ f.start }}-{{ f.end }} ({{ f.end - f.start }} lines)\n"
         "{{ f.content | trim }}\n"
         "{%- if f.tags %}\ntags: {{ f.tags | join(', ') }}{% endif %}\n"
         "</file>\n"
         "{% endfor %}\n";
    // loop.last keeps the semicolon off the final rule, so 19 of the 20 rules end in one.
    t += "{% for r in rules %}- {{ r }}{% if not loop.last %};{% endif %}\n{% endfor %}";
    // The workspace is looked up anew on every one of these lines.
    for (int i = 0; i < 99; ++i) t += "Footer {{ workspace }} line " + std::to_string(i) + ".\n";
    return t;
}

// Sets the amount of work per render: 20 files, 7 of them python (i divisible by 3) and 10 with
// tags (even i), and 20 rules. The content starts and ends with spaces so that trim has something
// to remove.
bj::value make_context() {
    bj::array files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(bj::object{{"path", "src/module_" + std::to_string(i) + ".py"},
                                   {"language", i % 3 == 0 ? "python" : "rust"},
                                   {"start", i * 10},
                                   {"end", i * 10 + 25},
                                   {"content", "  def f_" + std::to_string(i) + "(x):\n      return x * 2  "},
                                   {"tags", i % 2 == 0 ? bj::array{"core", "io"} : bj::array{}}});
    }
    bj::array rules;
    for (int i = 0; i < 20; ++i) rules.emplace_back("Rule number " + std::to_string(i) + " keeps the code tidy");
    return bj::object{{"user", bj::object{{"name", "ann"}}}, {"files", files}, {"rules", rules}, {"workspace", "/w/p"}};
}

// The call takes the template's text, not a compiled template, so finding the compiled form is
// part of the time.
void BM_RenderCached(benchmark::State& state) {
    const std::string text = make_template();
    const bj::value context = make_context();
    for (auto _ : state) {
        auto out = render_prompt_template(text, context);
        // Without this check a render that fails early would show up as a very fast one.
        if (!out) state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RenderCached)->Unit(benchmark::kMicrosecond);

// Calls compile directly and drops the result after each pass, so no pass can reuse the template
// of the one before.
void BM_Compile(benchmark::State& state) {
    const std::string text = make_template();
    for (auto _ : state) {
        auto t = Template::compile(text);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

// Reference: the same kind of text written with appends, no template.
void BM_HandWrittenReference(benchmark::State& state) {
    const bj::value context = make_context();
    for (auto _ : state) {
        std::string out;
        const auto& c = context.as_object();
        // "none" is written straight in, as the template's default would give it, but the user's
        // name is still looked up for every line.
        for (int i = 0; i < 90; ++i) out += "Header line none for " + std::string(c.at("user").at("name").as_string()) + ".\n";
        for (const auto& fv : c.at("files").as_array()) {
            const auto& f = fv.as_object();
            out += "<file path=\"" + std::string(f.at("path").as_string()) + "\">\n";
            // The language goes out as stored, and the index, line count and tags are left out, so
            // this text is a little shorter than the template's.
            out += "language: " + std::string(f.at("language").as_string()) + "\n";
            // Boost.JSON stores the int values of make_context as int64, the only kind as_int64
            // accepts.
            out += "lines " + std::to_string(f.at("start").as_int64()) + "-" + std::to_string(f.at("end").as_int64()) + "\n";
            out += std::string(f.at("content").as_string()) + "\n</file>\n";
        }
        for (const auto& r : c.at("rules").as_array()) out += "- " + std::string(r.as_string()) + ";\n";
        for (int i = 0; i < 99; ++i) out += "Footer /w/p line " + std::to_string(i) + ".\n";
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HandWrittenReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // Figures are found by the name of the bench function, so renaming a bench means changing
        // its string here. Both rows are set against this one figure.
        const double by_hand = t.us("BM_HandWrittenReference");
        return std::vector{
            bench_table::beside("200-line template rendered from the cache", t.us("BM_RenderCached"), by_hand, "us",
                                "(by hand)", bench_table::below(1000, "us"), 1),
            bench_table::beside("  its first compile", t.us("BM_Compile"), by_hand, "us", "(by hand)",
                                bench_table::no_target(), 1)};
    });
}
