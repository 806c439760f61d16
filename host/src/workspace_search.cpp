// The searches of the workspace: files by name pattern and text by ripgrep.

#include "terminal_sessions.hpp"
#include "workspace_commands.hpp"
#include "workspace_replies.hpp"

#include "corvo/sandbox/process.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <span>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvo::host {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace replies;

namespace {

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Whether the pattern's segments match the path's segments; "**" matches any number of folders.
// Judged row by row from the ends, so that a pattern with many "**" costs its size times the
// path's, never more.
bool match_segments(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
    std::vector<std::string_view> steps;
    std::size_t names = 0;
    for (auto part : pattern) {
        if (part == "**" && !steps.empty() && steps.back() == "**") continue;
        if (part != "**") ++names;
        steps.push_back(part);
    }
    if (names > path.size()) return false;
    // below[j]: the steps after the current one match the path from segment j on.
    std::vector<char> below(path.size() + 1, 0), row(path.size() + 1, 0);
    below[path.size()] = 1;
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (steps[i] == "**") {
            row[path.size()] = below[path.size()];
            for (std::size_t j = path.size(); j-- > 0;) row[j] = below[j] || row[j + 1];
        } else {
            std::string wanted(steps[i]);
            row[path.size()] = 0;
            for (std::size_t j = 0; j < path.size(); ++j) {
                row[j] = 0;
                if (!below[j + 1]) continue;
                std::string name(path[j]);
                row[j] = ::fnmatch(wanted.c_str(), name.c_str(), 0) == 0;
            }
        }
        std::swap(below, row);
    }
    return below[0] != 0;
}

std::int64_t millis_since_epoch(fs::file_time_type time) {
    auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

std::optional<std::uint64_t> line_count(const fs::path& path) {
    auto text = read_regular_file(path, path.string());
    if (!text) return std::nullopt;
    auto lines = static_cast<std::uint64_t>(std::count(text->begin(), text->end(), '\n'));
    return lines + (!text->empty() && text->back() != '\n' ? 1 : 0);
}

bool skipped_folder(const fs::path& name) { return name == ".git" || name == "node_modules"; }

// An IDE's text search stops at a number of results and at the caller's time-out, and shows a long
// line as its beginning; so does this one, which would otherwise hold every line of a search for
// "a" over a large tree (gigabytes) before answering.
constexpr std::size_t most_search_matches = 20000;
constexpr std::size_t longest_search_line = 1000;  // characters; a longer line is cut to them
constexpr std::uint64_t longest_search_time_ms = 24ull * 3600 * 1000;
// A ripgrep record (one matching line) longer than this is skipped whole instead of being held.
constexpr std::size_t longest_search_record = std::size_t(4) << 20;

}  // namespace

bool matches_file_pattern(std::string_view pattern, std::string_view relative_path) {
    while (pattern.starts_with("./")) pattern.remove_prefix(2);
    if (pattern.empty()) return false;
    auto path = segments(relative_path);
    if (path.empty()) return false;
    if (pattern.find_first_of("*?[") == std::string_view::npos && pattern.find('/') == std::string_view::npos) {
        // A bare name: files whose name contains it, in any letter case.
        auto lower = [](std::string_view s) {
            std::string out(s);
            std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
            return out;
        };
        return lower(path.back()).find(lower(pattern)) != std::string::npos;
    }
    auto wanted = segments(pattern);
    // A pattern without a folder part names the file anywhere below.
    if (pattern.find('/') == std::string_view::npos) return match_segments(wanted, std::span(path).last(1));
    return match_segments(wanted, path);
}

json::value WorkspaceCommands::file_search(const json::object& args) const {
    auto pattern = string_member(args, "filePattern");
    if (pattern.empty()) return failure(params_missing, "Missing params.");
    auto dir_text = string_member(args, "searchDir");
    auto dir = judge(dir_text.empty() ? root_.string() : dir_text, false);
    if (!dir) return failure(dir.error());
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return failure(path_not_found, "File does not exist.");
    const auto max_results = number_member(args, "maxResults", 100);
    const bool with_lines = bool_member(args, "getContentLineCount");

    struct Hit {
        fs::path path;
        std::uint64_t size;
        std::int64_t mtime;
    };
    std::vector<Hit> hits;
    for (fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // What one entry cannot tell (a link in a loop) skips that entry, not the rest of the walk.
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            if (skipped_folder(it->path().filename())) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(entry_ec)) continue;
        auto relative = it->path().lexically_relative(*dir).generic_string();
        if (!matches_file_pattern(pattern, relative)) continue;
        const auto size = it->file_size(entry_ec);
        hits.push_back({it->path(), entry_ec ? 0 : static_cast<std::uint64_t>(size), millis_since_epoch(it->last_write_time(entry_ec))});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path;
    });
    if (hits.size() > max_results) hits.resize(max_results);
    json::array items;
    for (const auto& hit : hits) {
        json::object item{{"path", hit.path.string()}, {"size", hit.size}, {"mtime", hit.mtime}};
        if (with_lines) {
            if (auto lines = line_count(hit.path)) item["lineCount"] = *lines;
        }
        items.push_back(std::move(item));
    }
    return ok(std::move(items));
}

json::value WorkspaceCommands::search_global(const json::object& args) const {
    auto query = string_member(args, "query");
    if (query.empty()) return failure(params_missing, "Missing params.");
    auto where_text = string_member(args, "workspacePath");
    auto where = judge(where_text.empty() ? root_.string() : where_text, false);
    if (!where) return failure(where.error());
    std::vector<std::string> rg_args{"--json", "--no-config"};
    if (string_member(args, "searchType") != "regex") rg_args.push_back("--fixed-strings");
    rg_args.insert(rg_args.end(), {"--regexp", query, "--", where->string()});

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure(1, fmt::format("ripgrep: {}", std::strerror(errno)));
    sandbox::SpawnRequest request{.program = settings_.rg_program,
                                  .args = std::move(rg_args),
                                  .stdout_fd = pipe_fds[1],
                                  .stderr_to_null = true,
                                  .stdin_from_null = true};
    auto child = sandbox::spawn(request);
    ::close(pipe_fds[1]);
    if (!child) {
        ::close(pipe_fds[0]);
        return failure(1, fmt::format("{}: {}", settings_.rg_program, std::strerror(child.error())));
    }

    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::min(number_member(args, "timeout", 60000), longest_search_time_ms));
    json::array results;
    json::object* current = nullptr;
    std::string current_path;
    std::size_t matches = 0;
    auto take = [&](std::string_view line) {
        // Only the match records are read; the rest of ripgrep's records are skipped unparsed.
        if (matches == most_search_matches || !line.starts_with(R"({"type":"match")")) return;
        // Parsed into a scratch buffer: nothing of the record outlives this line.
        unsigned char scratch[16384];
        json::monotonic_resource memory(scratch, sizeof scratch);
        std::error_code ec;
        auto record = json::parse(line, ec, json::storage_ptr(&memory));
        if (ec || !record.is_object()) return;
        const auto* data = record.as_object().if_contains("data");
        if (!data || !data->is_object()) return;
        const auto& d = data->as_object();
        const auto* path = d.if_contains("path");
        const auto* lines = d.if_contains("lines");
        const auto* number = d.if_contains("line_number");
        if (!path || !path->is_object() || !lines || !lines->is_object() || !number) return;
        const auto* path_text = path->as_object().if_contains("text");
        const auto* line_text = lines->as_object().if_contains("text");
        if (!path_text || !path_text->is_string() || !line_text || !line_text->is_string()) return;
        std::string_view content = line_text->as_string();
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
        if (!current || current_path != path_text->as_string()) {
            current_path = path_text->as_string();
            results.push_back(json::object{{"filePath", current_path}, {"lines", json::array()}});
            current = &results.back().as_object();
        }
        json::string text(content);
        if (content.size() > longest_search_line) {
            std::string start = utf8_window(content, longest_search_line, OutputEnd::top);
            if (start.size() < content.size()) text = json::string(start + " [... omitted end of long line]");
        }
        current->at("lines").as_array().push_back(json::object{{"lineNumber", *number}, {"content", std::move(text)}});
        ++matches;
    };

    std::string pending;
    bool skipping = false;  // inside a record too long to hold, until its line end
    char buffer[1 << 16];
    bool cut = false;  // the results are all there are unless the limit or the time-out came first
    while (!cut) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{pipe_fds[0], POLLIN, 0};
        // At most a day (longest_search_time_ms): the wait fits poll's int.
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            cut = true;  // the caller's time-out
            continue;
        }
        auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!skipping) take(std::string_view(pending).substr(start, nl - start));
            skipping = false;
            start = nl + 1;
        }
        pending.erase(0, start);
        if (pending.size() > longest_search_record) {
            pending.clear();
            skipping = true;
        }
        cut = matches == most_search_matches;
    }
    if (cut) ::kill(*child, SIGKILL);
    else if (!pending.empty() && !skipping) take(pending);
    ::close(pipe_fds[0]);
    auto status = sandbox::wait_child(*child);
    // 0: matches, 1: none; 2 is an error, which only fails the search when it found nothing.
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 2 && results.empty())
        return failure(1, "ripgrep failed to search " + where->string());
    return ok(std::move(results));
}

}  // namespace corvo::host
