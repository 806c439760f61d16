#pragma once
// What changed in the repository since the wiki's recorded commit: the numstat listing, the
// per-file patches of the diff cache with its meta.json and summary.md, and the check that a
// recorded commit is an object name before it goes into git's arguments. Blocking calls run child
// processes; call them on the blocking pool.

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::wiki {

// The one error of the repository listings; its text is "RevaveduError: " + message.
struct RevaveduError {
    std::string message;
    std::string text() const { return "RevaveduError: " + message; }
    bool operator==(const RevaveduError&) const = default;
};

// An object name: 4 to 64 hexadecimal digits. A recorded commit must be one before git sees it,
// since an argument such as "--output=x" would change what git does.
bool is_commit_id(std::string_view commit);
// Nothing for an object name, else "invalid commit id: " + commit.
std::expected<void, RevaveduError> check_commit_id(std::string_view commit);

struct DiffNumstatEntry {
    std::string path;  // the new path of a rename or copy
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool operator==(const DiffNumstatEntry&) const = default;
};

struct DiffNumstat {
    std::vector<DiffNumstatEntry> entries;
    std::uint64_t total_insertions = 0;  // both totals stop at the largest value
    std::uint64_t total_deletions = 0;
};

// The entries of `git diff --numstat -z` output; malformed records are skipped.
DiffNumstat parse_numstat(std::string_view output);
// "git" "diff" "--numstat" "-z" from..to in `workspace`.
std::expected<DiffNumstat, RevaveduError> git_diff_numstat(const std::string& workspace, const std::string& from,
                                                           const std::string& to);

struct DiffCacheFileEntry {
    std::string path;
    std::string diff_file;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool oversized = false;
    bool operator==(const DiffCacheFileEntry&) const = default;
};
CORVO_JSON_RECORD(DiffCacheFileEntry, (), (path, diff_file, insertions, deletions, oversized))

struct DiffCacheMeta {
    std::string from_commit;
    std::string to_commit;
    std::string workspace_path;
    std::string generated_at;  // RFC 3339, UTC as +00:00
    std::uint64_t total_files_changed = 0;
    std::uint64_t total_insertions = 0;
    std::uint64_t total_deletions = 0;
    std::vector<DiffCacheFileEntry> diff_files;
};
CORVO_JSON_RECORD(DiffCacheMeta, (),
                  (from_commit, to_commit, workspace_path, generated_at, total_files_changed, total_insertions,
                   total_deletions, diff_files))

// Patches longer than this are replaced by `oversize_notice`.
inline constexpr std::size_t max_patch_bytes = 1048576;
inline constexpr std::size_t max_patch_writers = 5;
inline constexpr std::string_view oversize_notice =
    "This file has extensive changes (patch > 1MB). The diff is too large to include here. Please read the file "
    "directly to check if it is consistent with the wiki.";

// The patch file of a changed path, relative to the cache folder: root, "." and ".." dropped,
// " * : < > ? | made "_", ".diff" appended ("src/main.rs" -> "src/main.rs.diff").
std::string diff_file_path(std::string_view path);

// The RFC 3339 form of `at` in UTC: "+00:00", fractional seconds as far as needed (0, 3, 6, 9 digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The summary.md text of a cache.
std::string diff_summary(const DiffCacheMeta& meta);

// Replaces `cache_dir` with the patches of every file changed between `from` and `to`, at most 5
// written at a time, then meta.json and summary.md; the summary text. A failed patch stops the
// patches not yet begun and waits for those under way before the failure is returned.
std::expected<std::string, RevaveduError> build_diff_cache(const std::string& workspace, const std::string& from,
                                                           const std::string& to,
                                                           const std::filesystem::path& cache_dir,
                                                           std::chrono::system_clock::time_point now);

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::DiffCacheFileEntry);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::DiffCacheMeta);
