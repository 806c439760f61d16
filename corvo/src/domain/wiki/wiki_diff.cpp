/*
 * Writes the differences between two commits to a cache folder: a patch file for each changed
 * path, a JSON record of the whole and a Markdown summary. One git run lists the changed files
 * with their line counts, and its parsed entries are then shared out among a few threads that each
 * run git for a single file. The patches come first and the record and summary last, since both
 * are built from the finished results. Failures travel up as error values that name the step that
 * broke.
 */
#include "domain/wiki/wiki_diff.hpp"

#include "domain/wiki/wiki_process.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/log.hpp"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corvo::wiki {

namespace fs = std::filesystem;

// Tests the form only: 4 to 64 hexadecimal digits, so "abc" is refused and "abc1" accepted,
// whether or not such a commit exists. Names such as HEAD fail, and so does text holding a dash or
// dots, which git could read as an option or a range.
bool is_commit_id(std::string_view commit) {
    if (commit.size() < 4 || commit.size() > 64) return false;
    for (char c : commit)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::expected<void, RevaveduError> check_commit_id(std::string_view commit) {
    if (is_commit_id(commit)) return {};
    return std::unexpected(RevaveduError{"invalid commit id: " + std::string(commit)});
}

namespace {

// Gives 0 unless the whole text is a number that fits. Git prints "-" in place of the counts of a
// binary file, so such a file is listed with 0 insertions and 0 deletions.
std::uint64_t count_of(std::string_view part) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left above a, because a + b itself could wrap around before it was
    // tested.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Reads the NUL-separated form, in which paths come unquoted. The text "3\t1\ta.cpp" followed by a
// NUL gives one entry with 3 insertions and 1 deletion; fields without two tabs are skipped.
DiffNumstat parse_numstat(std::string_view output) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\0', at);
        if (end == std::string_view::npos) end = output.size();
        fields.push_back(output.substr(at, end - at));
        // Steps over the NUL; when the last field has none, this lands past the end and finishes
        // the loop.
        at = end + 1;
    }
    DiffNumstat stat;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (field.empty()) continue;
        const auto tab1 = field.find('\t');
        if (tab1 == std::string_view::npos) continue;
        const auto tab2 = field.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        DiffNumstatEntry entry;
        entry.insertions = count_of(field.substr(0, tab1));
        entry.deletions = count_of(field.substr(tab1 + 1, tab2 - tab1 - 1));
        // Everything after the second tab is the path, so a tab inside a file name is kept.
        std::string_view path = field.substr(tab2 + 1);
        // For example, the fields "5\t2\t", "old.cpp", "new.cpp" become one entry for new.cpp, the
        // third field.
        if (path.empty()) {
            // A rename or copy: the old and the new path follow as fields of their own.
            path = i + 2 < fields.size() ? fields[i + 2] : std::string_view();
            // Skips both paths so that they are not read as records. With output cut short the
            // index stops at the end, the path is empty and the entry is dropped before it reaches
            // the totals.
            i = std::min(i + 2, fields.size());
        }
        if (path.empty()) continue;
        entry.path = std::string(path);
        stat.total_insertions = saturating_add(stat.total_insertions, entry.insertions);
        stat.total_deletions = saturating_add(stat.total_deletions, entry.deletions);
        stat.entries.push_back(std::move(entry));
    }
    return stat;
}

// Compares the two end points directly. Both ids go into the argument as given, so they must have
// passed check_commit_id first, as build_diff_cache sees to.
std::expected<DiffNumstat, RevaveduError> git_diff_numstat(const std::string& workspace, const std::string& from,
                                                           const std::string& to) {
    if (workspace.empty()) return std::unexpected(RevaveduError{"workspace path is empty"});
    auto run = run_git_in_folder(workspace, {"diff", "--numstat", "-z", from + ".." + to});
    if (!run.started) return std::unexpected(RevaveduError{"failed to execute git diff --numstat: " + run.start_error});
    if (!run.succeeded) return std::unexpected(RevaveduError{"git diff --numstat failed: " + run.err});
    return parse_numstat(run.out);
}

// Maps a repository path to a relative file name under the cache folder: "src/a:b.cpp" becomes
// "src/a_b.cpp.diff".
std::string diff_file_path(std::string_view path) {
    std::vector<std::string> parts;
    for (const auto& component : fs::path(std::string(path))) {
        const std::string text = component.string();
        // Dropping the root and the parent steps keeps the result below the folder it is joined
        // to; "../x" becomes "x.diff", and joining an absolute path would replace the folder
        // altogether.
        if (text.empty() || text == "/" || text == "." || text == "..") continue;
        std::string cleaned = text;
        for (char& c : cleaned)
            if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
        parts.push_back(std::move(cleaned));
    }
    if (parts.empty()) return ".diff";
    parts.back() += ".diff";
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
    // The system clock counts in UTC, hence the fixed offset.
    return util::to_date_time_text({std::chrono::time_point_cast<std::chrono::nanoseconds>(at)}) + "+00:00";
}

std::string diff_summary(const DiffCacheMeta& meta) {
    std::string s = "# Diff Summary\n\n";
    s += "- From: " + meta.from_commit + "\n";
    s += "- To: " + meta.to_commit + "\n";
    s += "- Files changed: " + std::to_string(meta.total_files_changed) + "\n";
    s += "- Insertions: " + std::to_string(meta.total_insertions) + "\n";
    s += "- Deletions: " + std::to_string(meta.total_deletions) + "\n\n";
    s += "## Changed Files\n\n";
    s += "| File | Insertions | Deletions | Diff File | Note |\n";
    s += "|------|-----------|----------|-----------|------|\n";
    // A row reads "| a.cpp | +3 | -1 | a.cpp.diff |  |", the last cell being filled only for an
    // oversized patch.
    for (const auto& e : meta.diff_files)
        s += "| " + e.path + " | +" + std::to_string(e.insertions) + " | -" + std::to_string(e.deletions) + " | " +
             e.diff_file + " | " + (e.oversized ? "[OVERSIZED]" : "") + " |\n";
    return s;
}

namespace {

std::expected<void, std::string> write_text(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the check below.
    out.close();
    if (!out) return std::unexpected(std::string("write failed"));
    return {};
}

std::expected<DiffCacheFileEntry, RevaveduError> write_file_diff(const std::string& workspace, const std::string& range,
                                                                 const DiffNumstatEntry& entry,
                                                                 const fs::path& cache_dir) {
    // A patch past max_patch_bytes is not kept, so git is stopped there.
    auto run = run_git_in_folder(workspace, {"diff", range, "--", entry.path}, {.bytes = max_patch_bytes, .lines = SIZE_MAX});
    if (!run.started) return std::unexpected(RevaveduError{"failed to execute git diff for file: " + run.start_error});
    // A run stopped at the byte limit may not count as succeeded, yet it is an expected outcome
    // and goes on as an oversized file.
    if (!run.succeeded && !run.truncated) return std::unexpected(RevaveduError{"git diff for file failed: " + run.err});
    if (run.out.empty() && !run.truncated) CORVO_LOG_WARN("[wiki] (diff_cache) empty patch for file: {}", entry.path);

    // A patch of exactly max_patch_bytes that was not cut is still kept whole.
    DiffCacheFileEntry out{.path = entry.path,
                           .diff_file = diff_file_path(entry.path),
                           .insertions = entry.insertions,
                           .deletions = entry.deletions,
                           .oversized = run.truncated || run.out.size() > max_patch_bytes};
    const fs::path file = cache_dir / out.diff_file;
    std::error_code ec;
    // Several writers may want the same parent at once; a directory that already exists is not an
    // error here.
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return std::unexpected(
            RevaveduError{"failed to create parent dir for " + file.string() + ": " + ec.message()});
    // An oversized file gets the notice in place of its patch, while its entry keeps the true
    // counts from numstat.
    if (auto written = write_text(file, out.oversized ? oversize_notice : std::string_view(run.out)); !written)
        return std::unexpected(RevaveduError{"failed to write diff file " + file.string() + ": " + written.error()});
    return out;
}

// One patch per entry, at most max_patch_writers at a time, results in entry order. After the first
// failure no further patch is begun; the ones under way end before this returns.
std::expected<std::vector<DiffCacheFileEntry>, RevaveduError> write_file_diffs(
    const std::string& workspace, const std::string& range, const std::vector<DiffNumstatEntry>& entries,
    const fs::path& cache_dir) {
    // One slot per entry, sized before the threads start: each index is handed out once, so no two
    // writers touch the same slot and no lock is needed. A slot left empty means its entry was
    // never begun.
    std::vector<std::optional<std::expected<DiffCacheFileEntry, RevaveduError>>> results(entries.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    {
        // The inner scope matters: leaving it joins the threads, and only then may the results be
        // read.
        std::vector<std::jthread> writers;
        const std::size_t count = std::min(max_patch_writers, entries.size());
        for (std::size_t w = 0; w < count; ++w)
            writers.emplace_back([&] {
                for (;;) {
                    // Tested before an index is claimed, never after, so each claimed slot gets a
                    // result and the empty ones all lie behind the filled ones.
                    if (failed.load()) return;
                    const std::size_t i = next.fetch_add(1);
                    if (i >= entries.size()) return;
                    // An exception leaving a thread's function would end the whole process, so it
                    // is stored as that entry's error.
                    try {
                        results[i] = write_file_diff(workspace, range, entries[i], cache_dir);
                    } catch (const std::exception& e) {
                        results[i] = std::unexpected(RevaveduError{std::string("task join failed: ") + e.what()});
                    }
                    if (!*results[i]) failed.store(true);
                }
            });
    }
    std::vector<DiffCacheFileEntry> out;
    out.reserve(entries.size());
    for (auto& result : results) {
        if (!result) break;  // not begun after a failure; the failure lies before it
        // Reports the first failure in entry order, not in time: if entries 2 and 5 both fail, the
        // error of entry 2 is returned.
        if (!*result) return std::unexpected(std::move(result->error()));
        out.push_back(std::move(**result));
    }
    return out;
}

}  // namespace

// Rebuilds the cache from nothing and returns the same summary text that it writes to summary.md.
std::expected<std::string, RevaveduError> build_diff_cache(const std::string& workspace, const std::string& from,
                                                           const std::string& to, const fs::path& cache_dir,
                                                           std::chrono::system_clock::time_point now) {
    if (auto checked = check_commit_id(from); !checked) return std::unexpected(checked.error());
    if (auto checked = check_commit_id(to); !checked) return std::unexpected(checked.error());
    // Runs before the old cache is touched, so a bad id or a failing git leaves the earlier cache
    // as it was.
    auto stat = git_diff_numstat(workspace, from, to);
    if (!stat) return std::unexpected(std::move(stat.error()));

    std::error_code ec;
    if (fs::exists(cache_dir, ec)) {
        // Clears the patches of an earlier range, which would otherwise remain beside the new ones
        // without being listed.
        fs::remove_all(cache_dir, ec);
        if (ec) return std::unexpected(RevaveduError{"failed to clean diff cache: " + ec.message()});
    }
    fs::create_directories(cache_dir, ec);
    if (ec) return std::unexpected(RevaveduError{"failed to create diff cache dir: " + ec.message()});

    auto files = write_file_diffs(workspace, from + ".." + to, stat->entries, cache_dir);
    // Patches already written stay in the folder on failure, but without a meta.json, which is
    // written only once every patch has succeeded.
    if (!files) return std::unexpected(std::move(files.error()));

    // Members are initialised in the order written, so the file count is read before the last line
    // moves the list away.
    DiffCacheMeta meta{.from_commit = from,
                       .to_commit = to,
                       .workspace_path = workspace,
                       .generated_at = rfc3339_utc(now),
                       .total_files_changed = files->size(),
                       .total_insertions = stat->total_insertions,
                       .total_deletions = stat->total_deletions,
                       .diff_files = std::move(*files)};
    if (auto written = write_text(cache_dir / "meta.json", indented_json(json::encode(meta))); !written)
        return std::unexpected(RevaveduError{"failed to write meta.json: " + written.error()});
    std::string summary = diff_summary(meta);
    if (auto written = write_text(cache_dir / "summary.md", summary); !written)
        return std::unexpected(RevaveduError{"failed to write summary.md: " + written.error()});
    return summary;
}

}  // namespace corvo::wiki
