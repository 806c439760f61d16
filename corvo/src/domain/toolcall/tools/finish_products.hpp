#pragma once
// What the finish tool keeps of a task's changed files: only changes to files inside the user's
// workspace folders, with the line totals of the kept ones.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct ChangedFileLines {
    std::string file_path;
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
};

struct ChangedLineTotals {
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
};

// Removes, from `changes` and wherever it occurs in `paths`, every entry whose non-empty path lies
// inside none of `folders` (an empty list keeps everything), and lowers the totals by its counts,
// never below 0. Keys in `paths` without an entry stay.
void prune_changes_outside_folders(const std::vector<std::string>& folders,
                                   std::map<std::string, ChangedFileLines>& changes, ChangedLineTotals& totals,
                                   std::vector<std::string>& paths);

}  // namespace corvo::toolcall
