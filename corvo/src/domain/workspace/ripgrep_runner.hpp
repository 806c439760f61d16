#pragma once
// The process-wide ripgrep runner: which executable to start, and one search of a single file whose
// --json match lines are read under a time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::workspace {

// RG_PATH when set, else Debian's /usr/bin/rg; chosen (and logged) on first use.
const std::string& ripgrep_executable();

// Whether the chosen executable exists and may be run now.
bool ripgrep_initialized();

struct RipgrepFileMatch {
    std::uint64_t line_number = 0;  // 1-based
    std::string text;               // the line as ripgrep gives it, line break included
};

struct RipgrepFileSearch {
    std::size_t max_matches = 50;
    std::chrono::milliseconds time_limit{3000};
};

// The match lines of ripgrep's JSON output over one file, in ripgrep's order, at most
// `max_matches`; lines that do not decode and records other than "match" are skipped. Blocking: run
// it on the blocking pool. Failures: "Ripgrep not initialized", "File path is required", the
// system's text of a start failure, "Search operation timed out" (the child is killed and awaited).
std::expected<std::vector<RipgrepFileMatch>, std::string> ripgrep_search_file(const std::string& file_path,
                                                                              const std::string& query,
                                                                              RipgrepFileSearch limits = {});

// The match records of ripgrep --json output lines, at most `max_matches` (the reading step alone).
std::vector<RipgrepFileMatch> ripgrep_match_lines(std::string_view output, std::size_t max_matches);

}  // namespace corvo::workspace
