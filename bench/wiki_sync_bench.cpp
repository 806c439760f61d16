// The comparison of an incremental wiki sync over 5,000 catalogue entries (one in ten changed),
// beside building the two maps it compares (page path to entry, page path to stored page): the
// comparison should stay within twice the plain maps.

#include "domain/wiki/wiki_sync.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace corvo::wiki;

constexpr int entries = 5000;

struct Catalogue {
    std::vector<WikiCatalog> catalogs;
    std::map<std::string, std::string> paths;
    MetaCatalogs stored;

    Catalogue() {
        for (int i = 0; i < entries; ++i) {
            const std::string id = "catalog-" + std::to_string(i);
            const std::string path = "/workspace/project/.vemo/revavedu/chapter " + std::to_string(i / 50) + "/page " +
                                     std::to_string(i) + ".md";
            WikiCatalog c;
            c.catalog_id = id;
            c.name = "page " + std::to_string(i);
            const std::string hash = "hash-" + std::to_string(i);
            c.extra_info = boost::json::object{{"content_hash", i % 10 == 0 ? hash + "-new" : hash}};
            catalogs.push_back(std::move(c));
            paths[id] = path;
            stored[path] = MetaCatalogEntry{hash, path, std::nullopt};
        }
    }
};

const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

void BM_CompareWikiCatalogs(benchmark::State& state) {
    const Catalogue& c = catalogue();
    for (auto _ : state) {
        auto changes = compare_wiki_catalogs(c.stored, c.catalogs, c.paths);
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_CompareWikiCatalogs)->Unit(benchmark::kMicrosecond);

// Reference: the two maps alone, keyed by page path.
void BM_BuildTheTwoMaps(benchmark::State& state) {
    const Catalogue& c = catalogue();
    for (auto _ : state) {
        std::map<std::string, const WikiCatalog*> remote;
        for (const auto& entry : c.catalogs) remote.emplace(c.paths.at(*entry.catalog_id), &entry);
        std::map<std::string, const MetaCatalogEntry*> stored;
        for (const auto& [path, entry] : c.stored) stored.emplace(path, &entry);
        benchmark::DoNotOptimize(remote);
        benchmark::DoNotOptimize(stored);
    }
}
BENCHMARK(BM_BuildTheTwoMaps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
