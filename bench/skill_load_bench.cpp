// The skill list of a workspace with 500 skill folders, beside reading their SKILL.md files and
// parsing each frontmatter with the YAML reader (target: within 2x).

#include "domain/skill/skill_loader.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes the 500 skill folders once and removes them at exit. Both benchmarks read the same files,
// so the loader and the plain reading face equal input.
struct Fixture {
    fs::path root;
    fs::path workspace;
    Fixture() {
        // The random suffix keeps two runs on one machine from writing into, or deleting, each
        // other's folder.
        root = fs::temp_directory_path() / ("skill-bench-" + std::to_string(std::random_device{}()));
        workspace = root / "ws";
        // Two empty folders that HOME and KESTO_USER_DATA_DIR are pointed at before the loader is
        // first called, so that what the user keeps under the real ones does not change the skill
        // count.
        fs::create_directories(root / "home");
        fs::create_directories(root / "data");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("KESTO_USER_DATA_DIR", (root / "data").c_str(), 1);
        for (int i = 0; i < 500; ++i) {
            const fs::path dir = workspace / ".vemo" / "skills" / ("skill-" + std::to_string(i));
            fs::create_directories(dir);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before a benchmark reads it.
            std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: Does task " << i
                                            << ". Invoke when the user asks for it.\n---\n\n# Skill " << i
                                            << "\n\nStep one.\nStep two.\nStep three.\n";
        }
    }
    ~Fixture() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_LoadAllSkills(benchmark::State& state) {
    // Calling fixture() here, ahead of the loop, keeps the writing of the files out of the
    // measured time.
    const std::vector<std::string> folders{fixture().workspace.string()};
    for (auto _ : state) {
        auto skills = corvo::skill::load_all_skills(folders, false);
        // The loader is expected to return one entry more than the 500 folders written by the
        // fixture.
        if (skills.size() != 501) state.SkipWithError("unexpected skill count");
        benchmark::DoNotOptimize(skills);
    }
}
BENCHMARK(BM_LoadAllSkills)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseFrontmatter(benchmark::State& state) {
    const fs::path skills = fixture().workspace / ".vemo" / "skills";
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : fs::directory_iterator(skills)) {
            std::ifstream in(entry.path() / "SKILL.md", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            // The search starts at index 3, just past the opening dashes, so it finds the closing
            // fence. The YAML then begins at index 4, after "---" and its newline, and runs for
            // close - 4 characters.
            const std::size_t close = all.find("\n---", 3);
            auto doc = corvo::yaml::parse_document(std::string_view(all).substr(4, close - 4));
            std::string name, description;
            // The texts are copied into local strings because the document is gone at the end of
            // the pass. Keys other than name and description are passed over.
            for (const auto& [k, v] : (*doc)->entries) {
                if (k->text == "name") name = v->text;
                else if (k->text == "description") description = v->text;
            }
            out.emplace_back(std::move(name), std::move(description));
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ReadAndParseFrontmatter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("skill list of 500 skill folders", t.ms("BM_LoadAllSkills"),
                                               t.ms("BM_ReadAndParseFrontmatter"), "ms", "(read and parse)",
                                               bench_table::ratio_at_most(2))};
    });
}
