/*
 * Turns a patch text into add, delete and update sections, and turns a file's text plus one update
 * section's chunks into the file's new text. Parsing first settles the range of lines between the
 * begin and end markers, then walks it with one index that each section and chunk moves forward.
 * Matching works on whole lines and falls back from exact to looser equality. The chunks of a
 * section are located against the unchanged lines and collected as replacements, which are applied
 * only at the end, so a chunk that cannot be placed yields an error and no partial text.
 */
#include "domain/toolcall/tools/apply_patch_format.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/utf8.hpp"

#include <algorithm>

namespace corvo::toolcall {

namespace {

// The markers are compared as whole lines. The prefixes end in a space, so what follows them is
// the path as written.
constexpr std::string_view begin_marker = "*** Begin Patch";
constexpr std::string_view end_marker = "*** End Patch";
constexpr std::string_view add_prefix = "*** Add File: ";
constexpr std::string_view delete_prefix = "*** Delete File: ";
constexpr std::string_view update_prefix = "*** Update File: ";
constexpr std::string_view move_prefix = "*** Move to: ";
constexpr std::string_view eof_marker = "*** End of File";
constexpr std::string_view empty_hunk = "Update hunk does not contain any lines";

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && util::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Empty text gives no lines, but a trailing newline gives a last empty one: "a\n" becomes "a" and
// "". With drop_cr a '\r' is removed only in front of a '\n'.
std::vector<std::string> split(std::string_view text, bool drop_cr) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t at = 0;
    while (true) {
        auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (drop_cr && nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// Checks the inclusive range first..last and returns nothing when both markers are in place. An
// empty list fails before any line is indexed.
std::optional<std::string> boundary_error(const std::vector<std::string>& lines, std::size_t first, std::size_t last) {
    if (first > last || lines.empty()) return "The last line of the patch must be '*** End Patch'";
    if (lines[first] != begin_marker) return "The first line of the patch must be '*** Begin Patch'";
    if (lines[last] != end_marker) return "The last line of the patch must be '*** End Patch'";
    return std::nullopt;
}

bool heredoc_start(std::string_view line) { return line == "<<EOF" || line == "<<'EOF'" || line == "<<\"EOF\""; }

// Leaves i on the first line it did not take. A returned chunk has taken at least one body line,
// which keeps the caller's loop moving.
std::expected<UpdateFileChunk, std::string> read_chunk(const std::vector<std::string>& lines, std::size_t& i,
                                                       std::size_t end) {
    UpdateFileChunk chunk;
    const std::string& first = lines[i];
    // The header is optional. "@@" alone sets no context, while "@@ foo" sets "foo", a line to
    // find before the old lines are sought.
    if (first == "@@" || first.starts_with("@@ ")) {
        if (first.size() > 2) chunk.change_context = first.substr(3);
        ++i;
        if (i >= end) return std::unexpected(std::string(empty_hunk));
    }
    std::size_t count = 0;
    while (i < end) {
        const std::string& line = lines[i];
        if (line == eof_marker) {
            if (count == 0) return std::unexpected(std::string(empty_hunk));
            chunk.is_end_of_file = true;
            ++i;
            break;
        }
        // An entirely empty line counts as a blank context line. A blank line in front of the next
        // section header therefore joins this chunk; compute_new_content retries without it.
        const char c = line.empty() ? ' ' : line.front();
        const std::string rest = line.empty() ? std::string() : line.substr(1);
        if (c == ' ') {
            // Taken before the pushes, so the sizes are the indices the line is about to get: "
            // a", "-b", " d" gives (0,0) and (2,1).
            chunk.context_positions.emplace_back(chunk.old_lines.size(), chunk.new_lines.size());
            chunk.old_lines.push_back(rest);
            chunk.new_lines.push_back(rest);
        } else if (c == '+') {
            chunk.new_lines.push_back(rest);
        } else if (c == '-') {
            chunk.old_lines.push_back(rest);
        } else {
            // Once the chunk has a body line, an unknown first character ends it without consuming
            // the line, so a following "@@" or "***" header is left to the caller.
            if (count == 0)
                return std::unexpected("Unexpected line found in update hunk: '" + line +
                                       "'. Every line should start with ' ' (context line), '+' (added line), or '-' "
                                       "(removed line)");
            break;
        }
        ++count;
        ++i;
    }
    return chunk;
}

// first and last are the marker lines themselves; the sections lie strictly between them.
std::expected<std::vector<PatchHunk>, std::string> parse_sections(const std::vector<std::string>& lines,
                                                                  std::size_t first, std::size_t last) {
    std::vector<PatchHunk> out;
    std::size_t i = first + 1;
    while (i < last) {
        const std::string_view header = util::trimmed_ascii_space(lines[i]);
        if (header.starts_with(add_prefix)) {
            AddFileHunk add{std::string(header.substr(add_prefix.size())), {}};
            ++i;
            // Content runs to the next line starting with "***", which a line carrying its '+'
            // cannot do. The '+' is optional and each line gains a newline: "+a", "+b" gives
            // "a\nb\n".
            while (i < last && !lines[i].starts_with("***")) {
                std::string_view line = lines[i];
                if (line.starts_with('+')) line.remove_prefix(1);
                add.contents.append(line).push_back('\n');
                ++i;
            }
            out.emplace_back(std::move(add));
        } else if (header.starts_with(delete_prefix)) {
            out.emplace_back(DeleteFileHunk{std::string(header.substr(delete_prefix.size()))});
            ++i;
        } else if (header.starts_with(update_prefix)) {
            UpdateFileHunk update{std::string(header.substr(update_prefix.size())), std::nullopt, {}};
            ++i;
            // A move line counts only directly below the update header.
            if (i < last && lines[i].starts_with(move_prefix)) {
                update.move_path = lines[i].substr(move_prefix.size());
                ++i;
            }
            while (i < last) {
                while (i < last && util::trimmed_ascii_space(lines[i]).empty()) ++i;
                if (i >= last || lines[i].starts_with("***")) break;
                auto chunk = read_chunk(lines, i, last);
                if (!chunk) return std::unexpected(std::move(chunk.error()));
                update.chunks.push_back(std::move(*chunk));
            }
            if (update.chunks.empty())
                return std::unexpected("Update file hunk for path '" + update.path + "' is empty");
            out.emplace_back(std::move(update));
        } else {
            return std::unexpected("'" + std::string(header) +
                                   "' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', '*** "
                                   "Delete File: {path}', '*** Update File: {path}'");
        }
    }
    return out;
}

// Appends the UTF-8 code point starting at s[i] and advances i; maps the typographic forms. Bad bytes
// are kept as they are.
void append_normalised(std::string& out, std::string_view s, std::size_t& i) {
    // The index moves by the input length, not the output length: an en dash, U+2013, is three
    // bytes in and one '-' out.
    const auto [cp, len, valid] = base::utf8::step(s, i);
    if (cp == 0xA0 || (cp >= 0x2002 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000) out += ' ';
    else if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) out += '-';
    else if (cp >= 0x2018 && cp <= 0x201B) out += '\'';
    else if (cp >= 0x201C && cp <= 0x201F) out += '"';
    else out.append(s.substr(i, len));
    i += len;
}

// Tries first..last, then wraps to the positions before first. last must be lines.size() -
// pattern.size(), as lines[k + j] is read unchecked. With 10 lines, a pattern of 3 and first 9,
// last is 7: the first loop does nothing and the second tries 0 to 7.
template <class Eq>
std::optional<std::size_t> seek_with(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                     std::size_t first, std::size_t last, Eq eq) {
    auto at = [&](std::size_t k) {
        for (std::size_t j = 0; j < pattern.size(); ++j)
            if (!eq(lines[k + j], pattern[j])) return false;
        return true;
    };
    for (std::size_t k = first; k <= last; ++k)
        if (at(k)) return k;
    for (std::size_t k = 0; k < std::min(first, last + 1); ++k)
        if (at(k)) return k;
    return std::nullopt;
}

// No newline follows the last element, so a trailing newline needs a final empty string: "a", ""
// gives "a\n".
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// start and count refer to the lines as they were before any replacement; a count of 0 is a pure
// insertion.
struct Replacement {
    std::size_t start = 0;
    std::size_t count = 0;
    std::vector<std::string> lines;
};

}  // namespace

// For an update with a move this is the source path. The reference points into the hunk and must
// not outlive it.
const std::string& patch_hunk_path(const PatchHunk& hunk) {
    return std::visit([](const auto& h) -> const std::string& { return h.path; }, hunk);
}

std::expected<std::vector<PatchHunk>, std::string> parse_patch(std::string_view text) {
    const auto lines = split(util::trimmed_ascii_space(text), true);
    const std::size_t last = lines.empty() ? 0 : lines.size() - 1;
    auto error = boundary_error(lines, 0, last);
    if (!error) return parse_sections(lines, 0, last);
    // A heredoc wrapper needs at least four lines: opener, begin marker, end marker and closing
    // line. The range then shrinks by one on both sides, and errors describe the inner text.
    if (lines.size() >= 4 && heredoc_start(lines.front()) && std::string_view(lines.back()).ends_with("EOF")) {
        if (auto inner = boundary_error(lines, 1, last - 1)) return std::unexpected(std::move(*inner));
        return parse_sections(lines, 1, last - 1);
    }
    return std::unexpected(std::move(*error));
}

std::string normalize_line(std::string_view line) {
    line = util::trimmed_ascii_space(line);
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) append_normalised(out, line, i);
    return out;
}

std::optional<std::size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                         std::size_t start, bool eof) {
    // An empty pattern matches at start without looking at the lines.
    if (pattern.empty()) return start;
    if (pattern.size() > lines.size()) return std::nullopt;
    const std::size_t last = lines.size() - pattern.size();
    // With eof the search begins where the pattern would end on the last line, then falls back to
    // earlier positions from the top.
    const std::size_t first = eof ? last : start;
    // Each pass covers the whole file before a looser one begins, so an exact match before start
    // beats a right-trimmed match after it.
    if (auto k = seek_with(lines, pattern, first, last, [](const std::string& a, const std::string& b) { return a == b; }))
        return k;
    if (auto k = seek_with(lines, pattern, first, last,
                           [](const std::string& a, const std::string& b) { return trim_end(a) == trim_end(b); }))
        return k;
    if (auto k = seek_with(lines, pattern, first, last,
                           [](const std::string& a, const std::string& b) { return util::trimmed_ascii_space(a) == util::trimmed_ascii_space(b); }))
        return k;
    return seek_with(lines, pattern, first, last,
                     [](const std::string& a, const std::string& b) { return normalize_line(a) == normalize_line(b); });
}

std::expected<std::string, std::string> compute_new_content(std::string_view path, std::string_view text,
                                                            const std::vector<UpdateFileChunk>& chunks,
                                                            const SimilarRegionFinder& similar) {
    auto lines = split(text, false);
    // Drops the empty string that split leaves after a final newline, so it is not matched as a
    // blank line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Moves past each match, so repeated text is matched in patch order first.
    std::size_t line_index = 0;
    std::vector<Replacement> replacements;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const auto& chunk = chunks[c];
        if (chunk.change_context) {
            auto found = seek_sequence(lines, {*chunk.change_context}, line_index, false);
            if (!found) return std::unexpected("Failed to find context '" + *chunk.change_context + "'");
            line_index = *found + 1;
        }
        // A chunk of only '+' lines has nothing to anchor it, so it is accepted only as the first
        // chunk of an empty or all-blank file.
        if (chunk.old_lines.empty()) {
            const bool blank = std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return util::trimmed_ascii_space(l).empty(); });
            if (c != 0 || !blank)
                return std::unexpected(std::string(
                    "Patch invalid: UpdateFile hunk must include context (' ') or removals ('-') unless the file is empty"));
            auto inserted = chunk.new_lines;
            if (!inserted.empty() && inserted.back().empty()) inserted.pop_back();
            replacements.push_back(Replacement{0, lines.size(), std::move(inserted)});
            break;  // the file's whole text is replaced: later chunks have nothing to match
        }
        auto old_lines = chunk.old_lines;
        auto new_lines = chunk.new_lines;
        std::optional<std::size_t> start = seek_sequence(lines, old_lines, line_index, chunk.is_end_of_file);
        // The last blank may be only the gap before the next section header. If it was the sole
        // old line, the pattern is now empty and the chunk becomes an insertion at line_index.
        if (!start && old_lines.back().empty()) {
            old_lines.pop_back();
            if (!new_lines.empty() && new_lines.back().empty()) new_lines.pop_back();
            start = seek_sequence(lines, old_lines, line_index, chunk.is_end_of_file);
        }
        std::size_t matched = old_lines.size();
        if (!start && similar) {
            // The region found is sought again as lines to get its index, and its own line count,
            // not that of the old block, decides how much is replaced.
            if (auto region = similar(join(lines), join(chunk.old_lines), join(chunk.new_lines))) {
                auto region_lines = split(*region, false);
                start = seek_sequence(lines, region_lines, line_index, chunk.is_end_of_file);
                matched = region_lines.size();
            }
        }
        if (!start)
            return std::unexpected("Failed to find expected lines in " + std::string(path) + ":\n" +
                                   join(chunk.old_lines) + "\nPlease read " + std::string(path) + " and try again.");
        // Context lines are copied back from the file, so a loose match does not rewrite them with
        // the patch's spacing or quotes. The check on ni covers a blank line popped above.
        for (const auto& [oi, ni] : chunk.context_positions)
            if (*start + oi < lines.size() && ni < new_lines.size()) new_lines[ni] = lines[*start + oi];
        replacements.push_back(Replacement{*start, matched, std::move(new_lines)});
        line_index = *start + matched;
    }
    // A search can wrap, so a later chunk may sit earlier in the file. Stability keeps chunk order
    // for equal starts.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
    // Going from the back keeps earlier indices valid: replacing one line at 2 with three would
    // shift a replacement waiting at 10.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        const auto from = lines.begin() + static_cast<std::ptrdiff_t>(std::min(it->start, lines.size()));
        const auto to = lines.begin() + static_cast<std::ptrdiff_t>(std::min(it->start + it->count, lines.size()));
        auto at = lines.erase(from, to);
        lines.insert(at, it->lines.begin(), it->lines.end());
    }
    // The final empty string makes join end the text with a newline, even when the old text had
    // none.
    if (lines.empty() || !lines.back().empty()) lines.emplace_back();
    return join(lines);
}

}  // namespace corvo::toolcall
