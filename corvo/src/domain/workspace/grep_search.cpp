/*
 * Runs ripgrep over the workspace folders and turns its output into counts, a capped file list and
 * a text cut to a size budget. grep_search checks the parameters, picks the roots, runs them one
 * after another with the arguments from grep_arguments and joins what they print. grep_result_of
 * then skips the offset, counts according to the mode and shapes the text. Error output reaches
 * the caller only when no root succeeded, but a runner error ends the whole search at once.
 */
#include "domain/workspace/grep_search.hpp"

#include "corvo/base/log.hpp"

#include <charconv>
#include <filesystem>
#include <limits>
#include <set>

namespace corvo::workspace {

namespace {

// Limits only the list in `results`: with 250 files, match_files says 250 and the list holds the
// first 100.
constexpr std::size_t reported_files_cap = 100;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view without_trailing_line_ends(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Appends `part` on a line of its own.
void append_block(std::string& to, std::string_view part) {
    // Keeps the last line of one root from running into the first line of the next. An empty part
    // adds at most this one line end, so roots without output leave no blank lines between others.
    if (!to.empty() && to.back() != '\n') to += '\n';
    to.append(part);
}

// The lines are views into `text`, which must outlive them. The `<=` makes an empty text one empty
// line, and a text ending in '\n' gets an empty last line; callers here trim first.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Zero takes the singular form too, as in "0 file".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n < 2 ? one : many);
}

// The kept lines joined, cut at whole lines to `budget` bytes with a count of those left out.
std::string body_within(const std::vector<std::string_view>& kept, std::size_t budget) {
    std::string whole;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) whole += '\n';
        whole.append(kept[i]);
    }
    whole = std::string(trimmed(whole));
    if (whole.size() <= budget) return whole;
    const auto lines = lines_of(whole);
    std::string taken;
    std::size_t used = 0, count = 0;
    for (std::string_view line : lines) {
        // Each line costs its length plus one for the line end. With a budget of 8,
        // "abc\ndef\nghi" uses 4, then 8; the third line would need 12, so two lines stay and the
        // note says "1 line truncated". The note itself comes on top of the budget.
        if (used + line.size() + 1 > budget) break;
        if (count) taken += '\n';
        taken.append(line);
        used += line.size() + 1;
        ++count;
    }
    const std::size_t left = lines.size() - count;
    if (left == 0) return whole;
    return taken + "\n\n... [" + counted(left, "line", "lines") + " truncated] ...";
}

std::uint64_t wanted_lines(const GrepParams& params) {
    // No limit given means 100 lines, and an explicit 0 means 1000, not none.
    if (!params.head_limit) return 100;
    return *params.head_limit == 0 ? 1000 : *params.head_limit;
}

bool valid_mode(const std::string& mode) {
    return mode == "content" || mode == "files_with_matches" || mode == "count";
}

GrepSearchError validate(std::string text) { return {GrepSearchError::Kind::validate, std::move(text)}; }
GrepSearchError raw(std::string text) { return {GrepSearchError::Kind::raw, std::move(text)}; }

}  // namespace

std::vector<std::string> glob_patterns(std::string_view glob) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < glob.size()) {
        while (pos < glob.size() && white(glob[pos])) ++pos;
        std::size_t end = pos;
        while (end < glob.size() && !white(glob[end])) ++end;
        const std::string_view piece = glob.substr(pos, end - pos);
        pos = end;
        if (piece.empty()) continue;
        // A comma inside braces belongs to the pattern, so a piece with both braces is kept whole,
        // including any commas outside them.
        if (piece.find('{') != std::string_view::npos && piece.find('}') != std::string_view::npos) {
            out.emplace_back(piece);
            continue;
        }
        std::size_t start = 0;
        while (start <= piece.size()) {
            std::size_t comma = piece.find(',', start);
            if (comma == std::string_view::npos) comma = piece.size();
            const std::string_view part = trimmed(piece.substr(start, comma - start));
            // Drops the empty parts that doubled, leading or trailing commas produce.
            if (!part.empty()) out.emplace_back(part);
            start = comma + 1;
        }
    }
    return out;
}

std::vector<std::string> grep_arguments(const GrepParams& params, const std::string& mode,
                                        const std::string& search_path) {
    // Newest files come first, so when a run is stopped at its caps, the files lost are the older
    // ones.
    std::vector<std::string> args{"--sortr=modified"};
    if (params.glob)
        for (auto& pattern : glob_patterns(*params.glob)) args.insert(args.end(), {"--glob", std::move(pattern)});
    if (mode == "files_with_matches") args.emplace_back("--files-with-matches");
    // Counts single matches, not matching lines, which is why the result speaks of occurrences.
    if (mode == "count") args.emplace_back("--count-matches");
    if (params.case_insensitive.value_or(false)) args.emplace_back("-i");
    // The first flag lets a match span lines, the second lets '.' match a line end.
    if (params.multiline.value_or(false)) args.insert(args.end(), {"-U", "--multiline-dotall"});
    // Context and line numbers are passed on only in this mode, which needs no mode flag because
    // printing matching lines is ripgrep's default.
    if (mode == "content") {
        auto context_lines = [&](const std::optional<std::uint64_t>& n, const char* flag) {
            if (n && *n != 0) args.insert(args.end(), {flag, std::to_string(*n)});
        };
        context_lines(params.after_context, "-A");
        context_lines(params.before_context, "-B");
        context_lines(params.context, "-C");
        if (params.line_numbers.value_or(false)) args.emplace_back("-n");
    }
    if (params.type && !params.type->empty()) args.insert(args.end(), {"--type", *params.type});
    // Without -e, a pattern such as "-foo" would be read as an option.
    if (params.pattern.starts_with("-")) args.emplace_back("-e");
    args.push_back(params.pattern);
    args.push_back(search_path);
    return args;
}

GrepResult grep_result_of(std::string_view output, const std::string& mode, std::uint64_t offset, std::size_t budget) {
    GrepResult result;
    result.output_mode = mode;
    const std::string_view text = trimmed(output);
    if (text.empty()) {
        result.content = "No matches found";
        return result;
    }
    const auto lines = lines_of(text);
    // The offset counts output lines: with 5 lines, offset 4 keeps the last one and offset 5 keeps
    // none.
    if (lines.size() <= offset) {
        result.content = "No matches found (offset exceeded results)";
        return result;
    }
    const std::vector<std::string_view> kept(lines.begin() + static_cast<std::ptrdiff_t>(offset), lines.end());
    const std::uint64_t k = kept.size();

    std::vector<std::string> files;
    std::string header;
    if (mode == "files_with_matches") {
        for (std::string_view line : kept) files.emplace_back(line);
        result.match_files = k;
        header = "Found " + counted(k, "file", "files");
    } else if (mode == "count") {
        std::set<std::string, std::less<>> seen;
        for (std::string_view raw_line : kept) {
            const std::string_view line = trimmed(raw_line);
            // Lines look like "src/a.cpp:3". The last colon is the separator, since the path may
            // contain colons itself.
            const std::size_t colon = line.rfind(':');
            if (line.empty() || colon == std::string_view::npos) continue;
            const std::string_view file = line.substr(0, colon), number = trimmed(line.substr(colon + 1));
            // A file reported under more than one root is listed once, but its counts are added
            // each time.
            if (seen.insert(std::string(file)).second) files.emplace_back(file);
            std::uint64_t n = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
            // Only a number that parses to its end is added; otherwise the file is still listed
            // and adds nothing.
            if (error == std::errc() && end == number.data() + number.size()) result.match_occurrences += n;
        }
        result.match_files = files.size();
        header = "Found " + counted(result.match_occurrences, "total occurrence", "total occurrences") + " across " +
                 counted(files.size(), "file", "files");
    } else {
        // Counts output lines as printed, so context lines and the separators between groups are
        // included.
        result.match_lines = k;
        header = "Found " + counted(k, "line", "lines");
    }
    // In content mode `files` is empty, so `results` stays empty as well.
    for (std::size_t i = 0; i < files.size() && i < reported_files_cap; ++i)
        result.results.push_back({std::move(files[i]), {}});
    // Only the body is cut to the budget; the header keeps the counts of all kept lines.
    const std::string body = body_within(kept, budget);
    result.content = mode == "files_with_matches" ? header + "\n" + body : body + "\n\n" + header;
    return result;
}

boost::asio::awaitable<std::expected<GrepResult, GrepSearchError>> grep_search(std::optional<GrepParams> params,
                                                                               GrepSearchContext context,
                                                                               const RipgrepRunner* runner) {
    // ---- the parameters, checked in order ----
    if (!params) co_return std::unexpected(validate("params is missing"));
    // The request's own mode wins over the context's default, and "files_with_matches" applies
    // when neither is given.
    const std::string mode = params->output_mode.value_or(context.default_output_mode.value_or("files_with_matches"));
    const std::vector<std::string> folders = std::move(context.workspace_folders).value_or(std::vector<std::string>());
    if (params->pattern.empty()) co_return std::unexpected(validate("pattern is empty"));
    if (folders.empty()) co_return std::unexpected(validate("workspace_folders is empty"));
    if (!valid_mode(mode)) co_return std::unexpected(validate("output_mode is invalid"));

    const std::uint64_t offset = params->offset.value_or(0), wanted = wanted_lines(*params);
    // The skipped lines have to be produced too: offset 20 with the default limit asks for 120.
    // The sum stops at the largest value instead of wrapping to a small cap. It applies to each
    // run by itself, not to the merged output.
    const std::uint64_t line_cap = offset > std::numeric_limits<std::uint64_t>::max() - wanted
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : offset + wanted;
    const std::size_t budget = static_cast<std::size_t>(context.max_result_chars.value_or(default_max_result_chars));
    // Doubling would overflow above half the range, so the cap stops at the maximum there. The
    // final cut to the budget is made in body_within.
    const std::size_t byte_cap = budget > std::numeric_limits<std::size_t>::max() / 2
                                     ? std::numeric_limits<std::size_t>::max()
                                     : 2 * budget;

    // ---- the search roots ----
    const std::string path = params->path.value_or(std::string());
    // An empty or relative path is searched in every folder; an absolute one gets a single root
    // below.
    std::vector<std::string> roots = folders;
    if (path.starts_with("/")) {
        // The fallback when no folder is a prefix of the path: the first folder is still passed as
        // the root, with a warning.
        roots = {folders.front()};
        bool found = false;
        for (const auto& folder : folders)
            if (path.starts_with(folder)) {
                roots = {folder};
                found = true;
                break;
            }
        if (!found) CORVO_LOG_WARN("No workspace folder found as parent of path: {}", path);
    }

    // ---- one run per root, merged in root order ----
    const RipgrepRunner& rg = runner ? *runner : ripgrep_runner();
    std::string output, errors;
    bool any_succeeded = false;
    for (const auto& root : roots) {
        // Joining a relative "src" to "/w" gives "/w/src". An absolute path replaces the root in
        // this join, so it is searched as given.
        const std::string searched = path.empty() ? root : (std::filesystem::path(root) / path).string();
        auto ran = co_await rg.run_rg_with_limits(grep_arguments(*params, mode, searched), root, grep_time_limit,
                                                  line_cap, byte_cap);
        // Ends the search and drops what earlier roots printed.
        if (!ran) co_return std::unexpected(raw(std::move(ran.error())));
        // A run stopped at the caps holds the lines asked for: it counts, though it was killed.
        if (ran->success || ran->exit_code == 1 || ran->truncated) {
            // Exit code 1 is how ripgrep reports that nothing matched, so it counts as a success
            // with no output.
            any_succeeded = true;
            append_block(output, without_trailing_line_ends(ran->stdout_text));
        } else {
            append_block(errors, without_trailing_line_ends(ran->stderr_text));
        }
    }
    // If at least one root succeeded, the error text of the others is left out of the result.
    if (!any_succeeded && !errors.empty()) co_return std::unexpected(raw(std::move(errors)));
    co_return grep_result_of(output, mode, offset, budget);
}

}  // namespace corvo::workspace
