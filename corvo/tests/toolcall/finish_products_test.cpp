#include "domain/toolcall/tools/finish_products.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvo::toolcall {
namespace {

struct PruneCase {
    const char* name;
    std::vector<std::string> folders;
    std::map<std::string, ChangedFileLines> changes;
    ChangedLineTotals totals;
    std::vector<std::string> paths;
    std::vector<std::string> kept_keys;
    ChangedLineTotals kept_totals;
    std::vector<std::string> kept_paths;
};

TEST(PruneChangesOutsideFolders, KeepsOnlyChangesInsideTheFoldersAndLowersTheTotals) {
    const std::vector<PruneCase> cases = {
        {"one inside, one outside",
         {"/w"},
         {{"a", {"/w/src/a.rs", 3, 1}}, {"b", {"/etc/b.conf", 2, 4}}},
         {5, 5},
         {"a", "b"},
         {"a"},
         {3, 1},
         {"a"}},
        {"totals smaller than the removed counts end at 0",
         {"/w"},
         {{"b", {"/x/b", 7, 9}}},
         {2, 3},
         {"b"},
         {},
         {0, 0},
         {}},
        {"a path that does not exist is judged as written, '..' folded",
         {"/w"},
         {{"n", {"/w/new/../kept.txt", 1, 0}}, {"u", {"/w/../up.txt", 1, 1}}},
         {2, 1},
         {"n", "u"},
         {"n"},
         {1, 0},
         {"n"}},
        {"a relative path is taken in the first folder",
         {"/w", "/v"},
         {{"r", {"src/rel.rs", 1, 1}}, {"o", {"../out.rs", 2, 2}}},
         {3, 3},
         {"r", "o"},
         {"r"},
         {1, 1},
         {"r"}},
        {"an empty path stays; a key without an entry stays; a removed key goes wherever it is",
         {"/w"},
         {{"e", {"", 1, 1}}, {"b", {"/x/b", 1, 1}}},
         {2, 2},
         {"b", "ghost", "e", "b"},
         {"e"},
         {1, 1},
         {"ghost", "e"}},
        {"no folders: nothing is removed",
         {},
         {{"b", {"/x/b", 1, 1}}},
         {1, 1},
         {"b"},
         {"b"},
         {1, 1},
         {"b"}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        prune_changes_outside_folders(c.folders, c.changes, c.totals, c.paths);
        std::vector<std::string> keys;
        for (const auto& [key, change] : c.changes) keys.push_back(key);
        EXPECT_EQ(keys, c.kept_keys);
        EXPECT_EQ(c.totals.insert_line_count, c.kept_totals.insert_line_count);
        EXPECT_EQ(c.totals.delete_line_count, c.kept_totals.delete_line_count);
        EXPECT_EQ(c.paths, c.kept_paths);
    }
}

}  // namespace
}  // namespace corvo::toolcall
