#pragma once
// Keeps the memory folder in bounds: at most once a day it removes stale temporary folders and,
// while the whole folder holds more than its size limit, the projects' day folders older than an
// age limit that tightens from 30 days to 3.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvo::plan::memory {

inline constexpr std::uint64_t MEMORY_SIZE_LIMIT = 524'288'000;  // 500 MiB; equal is within
inline constexpr std::int64_t INITIAL_CLEANUP_AGE = 2'592'000;   // seconds: 30 days
inline constexpr std::int64_t MIN_CLEANUP_AGE = 259'200;         // seconds: 3 days

// One project day folder and its modification time.
struct CleanupCandidate {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// The bytes of a folder tree: links count 0, unreadable entries are skipped, sums saturate.
std::expected<std::uint64_t, std::string> memory_dir_size(const std::filesystem::path& path);

// Removes the candidate's folder when it was modified before `cut_off`; true when it is gone (and
// leaves the list), false when it stays (too new, or its removal failed and is tried again).
bool remove_if_outdated(std::filesystem::file_time_type cut_off, std::int64_t age_limit,
                        const CleanupCandidate& candidate);

// What one run goes by; the defaults are the library's.
struct CleanupClock {
    std::chrono::year_month_day today;
    std::filesystem::file_time_type now;
    std::uint64_t size_limit = MEMORY_SIZE_LIMIT;
};

// One run over `root` (nothing to do when it does not exist). The first error met on a step that
// ends the run is returned; removals done stay done.
std::expected<void, std::string> memory_cleanup_in(const std::filesystem::path& root, CleanupClock clock);
// The run over the memory root, today.
std::expected<void, std::string> memory_cleanup();

// The process's gate: true (and the time stamp set) when no run started in the last 86,400 seconds
// before `now_secs`; a clock that went backwards counts as too soon.
bool claim_memory_cleanup_start(std::uint64_t now_secs);
// Starts `memory_cleanup` on the blocking pool when the gate lets it; nothing waits for it.
void maybe_start_memory_cleanup();

}  // namespace corvo::plan::memory
