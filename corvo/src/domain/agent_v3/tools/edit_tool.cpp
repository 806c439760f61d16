/*
 * Edits files by exact string replacement and reports what changed. Both call methods follow one
 * path: resolve the file's path, take its change lock, read the text, check the edit, build the
 * new text and line counts, record a snapshot, then write, rolling the snapshot back if the write
 * fails. The replacement engine in the first half works on plain strings: scan_occurrences finds
 * the matches, replace_text rebuilds the text, and the line range helpers turn matches into counts
 * of inserted and deleted lines. The results carry full file texts in memory, which are blanked in
 * the listed changes when a result is turned into JSON.
 */
#include "domain/agent_v3/tools/edit_tool.hpp"

#include "domain/toolcall/tools/file_change_lock.hpp"

#include "domain/context_enricher/file_excerpt.hpp"
#include "framework/core/error.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
namespace fs = std::filesystem;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;
using framework::tool::ToolError;

namespace {

ToolError raw(std::string text) { return ToolError{te::RawError{std::move(text)}}; }

std::size_t count_newlines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The line breaks in `text`, sixteen bytes at a time into byte lanes that are summed every 31
// blocks, before eight of them could pass a byte; a last partial block is read as the final
// sixteen bytes with the lanes already counted masked off.
std::uint64_t count_breaks(std::string_view text) {
    using Block = unsigned char __attribute__((vector_size(16)));
    const char* data = text.data();
    const std::size_t size = text.size();
    // The tail step below loads the last sixteen bytes of the text, which would begin before its
    // start if the text were shorter than that.
    if (size < 16) return count_newlines(text);
    auto load = [](const char* at) {
        Block block;
        std::memcpy(&block, at, 16);
        return block;
    };
    auto sum_lanes = [](Block lanes) {
        constexpr std::uint64_t each_byte = 0x0101010101010101ull;
        std::uint64_t half[2];
        std::memcpy(half, &lanes, 16);
        // The multiplication adds the eight bytes of a half into its top byte, which the shift
        // brings down. This holds only while their sum is at most 255.
        return ((half[0] * each_byte) >> 56) + ((half[1] * each_byte) >> 56);
    };
    std::uint64_t total = 0;
    Block lanes{};
    int rounds = 0;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        // A matching byte compares to all ones, which is -1, so subtracting the comparison adds
        // one to its lane.
        lanes -= reinterpret_cast<Block>(load(data + i) == '\n');
        // After 31 blocks a lane holds at most 31 and eight lanes at most 248; a 32nd block could
        // make 256 and wrap. The lanes leave this loop with at most 30 blocks in them, so the tail
        // block still fits.
        if (++rounds == 31) {
            total += sum_lanes(lanes);
            lanes = Block{};
            rounds = 0;
        }
    }
    if (i < size) {
        constexpr Block lane_index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        // For a size of 20 the loop stops at 16 and `counted` is 12: the final block covers bytes
        // 4 to 19, and lanes 0 to 11 repeat bytes the loop has already seen.
        const auto counted = static_cast<unsigned char>(i + 16 - size);
        lanes -= reinterpret_cast<Block>(load(data + size - 16) == '\n') & reinterpret_cast<Block>(lane_index >= counted);
    }
    return total + sum_lanes(lanes);
}

// Calls `visit(at, breaks)` for the occurrences of `needle` in `text` in their order, `breaks` being
// the count of line breaks before `at` (0 unless `with_breaks`); `visit` returns where the next
// occurrence may begin: `at + 1` takes overlapping ones too. A place is looked for by the needle's
// first byte, then checked by its last and the bytes between, compared in place.
template <bool with_breaks, typename Visit>
void scan_occurrences(std::string_view text, std::string_view needle, Visit&& visit) {
    const std::size_t n = needle.size();
    // An empty needle is visited nowhere. The check also keeps the subtraction for `last_start`
    // from wrapping and the needle's first and last byte readable.
    if (n == 0 || n > text.size()) return;
    const char* const data = text.data();
    const std::size_t last_start = text.size() - n;
    auto matches_at = [&](std::size_t at) {
        if (data[at + n - 1] != needle.back()) return false;
        // The first byte was matched by memchr and the last one just above, so both branches
        // compare only the n - 2 bytes between them.
        if (n > 18) return std::memcmp(data + at + 1, needle.data() + 1, n - 2) == 0;
        for (std::size_t k = 1; k + 1 < n; ++k)
            if (data[at + k] != needle[k]) return false;
        return true;
    };
    std::uint64_t breaks = 0;
    std::size_t counted = 0;  // where `breaks` stands
    for (std::size_t from = 0; from <= last_start;) {
        // The search ends at `last_start`, so wherever the first byte is found there is room for
        // the whole needle.
        const void* hit = std::memchr(data + from, needle.front(), last_start + 1 - from);
        if (!hit) return;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (!matches_at(at)) {
            from = at + 1;
            continue;
        }
        if constexpr (with_breaks) {
            // Only the stretch since the previous match is counted, so the breaks of the text are
            // counted once however many matches there are.
            breaks += count_breaks(text.substr(counted, at - counted));
            counted = at;
        }
        // `visit` must return a position beyond `at`; otherwise the same place would be found
        // again without end.
        from = visit(at, breaks);
    }
}

// Every occurrence of `from` replaced by `to`, written in one pass into one buffer: the text's
// own size holds a replacement that does not grow it; a growing one counts its matches first.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
    std::size_t size = text.size();
    // The count must follow the same rule as the scan below, with no overlaps, or the buffer would
    // have the wrong size. Replacing "aa" by "bbb" in "aaa" counts one match and reserves 3 + 1 =
    // 4 bytes for "bbba".
    if (to.size() > from.size()) size += count_matches(text, from) * (to.size() - from.size());
    std::string out;
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
        char* cursor = buffer;
        auto put = [&](const char* piece, std::size_t length) {
            // An empty view may carry a null pointer, which memcpy must not be given even for a
            // length of zero.
            if (length == 0) return;
            std::memcpy(cursor, piece, length);
            cursor += length;
        };
        std::size_t pos = 0;
        scan_occurrences<false>(text, from, [&](std::size_t at, std::uint64_t) {
            put(text.data() + pos, at - pos);
            put(to.data(), to.size());
            pos = at + from.size();
            // Continuing behind the replaced piece keeps matches from overlapping, and text put in
            // by a replacement is not searched again.
            return pos;
        });
        put(text.data() + pos, text.size() - pos);
        // The returned length becomes the string's size, which cuts off the unused end when the
        // replacement is shorter.
        return static_cast<std::size_t>(cursor - buffer);
    });
    return out;
}

EditDataChange base_change(const std::string& file_path, std::string_view content, std::string_view old_string,
                           std::string_view new_string) {
    EditDataChange change;
    change.file_path = file_path;
    change.old_content = std::string(content);
    change.old_string = std::string(old_string);
    change.new_string = std::string(new_string);
    // These two counts are fixed. The measured ones from edit_line_counts go into the
    // FileToolcallDataChange that the call methods build, and new_content is left to the caller.
    change.diff_info.insert_line_count = 1;
    change.diff_info.delete_line_count = 1;
    return change;
}

std::string not_found_text(std::string_view old_string) {
    return "String to replace not found in file.\nString: " + std::string(old_string);
}

// The numbered lines of `lines[first..last]`, each preceded by a line break.
std::string snippet_text(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last,
                         bool number_lines) {
    std::string out;
    // Both indexes are zero-based and inclusive. Only `first` is checked against the number of
    // lines, so the caller must keep `last` below it, as edit_result_text does.
    if (first > last || first >= lines.size()) return out;
    if (!number_lines) {
        out = "Content from line " + std::to_string(first + 1) + " to line " + std::to_string(last + 1) + ":";
        for (std::size_t i = first; i <= last; ++i) {
            out += '\n';
            out.append(lines[i]);
        }
        return out;
    }
    const std::size_t width = std::to_string(last + 1).size();
    for (std::size_t i = first; i <= last; ++i) {
        std::string number = std::to_string(i + 1);
        out += '\n';
        out.append(width - number.size(), ' ');
        out += number;
        out += "\u2192";
        out.append(lines[i]);
    }
    return out;
}

// Works on the "changes" list under "data" and leaves a value of another shape as it is. The texts
// of an "edit_change" beside that list are not touched.
boost::json::value without_file_texts(boost::json::value value) {
    if (auto* o = value.if_object())
        if (auto* data = o->if_contains("data"))
            if (auto* d = data->if_object())
                if (auto* changes = d->if_contains("changes"))
                    if (auto* list = changes->if_array())
                        for (auto& c : *list)
                            if (auto* co = c.if_object()) {
                                (*co)["old_content"] = "";
                                (*co)["new_content"] = "";
                            }
    return value;
}

}  // namespace

// ---- replacement engine ----

std::optional<std::string> validate_edit_target(const std::string& file_path, std::string_view new_string,
                                                std::string_view old_string) {
    // Returns the message of the first check that fails, or nullopt. This one needs no file system
    // and comes first.
    if (old_string == new_string) return "No changes to make: old_string and new_string are exactly the same";
    std::error_code ec;
    const fs::path path(file_path);
    // The error_code overloads report a failed lookup as false instead of throwing, so it ends in
    // one of the messages below.
    if (fs::is_directory(path, ec)) return "Cannot edit folder.";
    if (!path.has_parent_path()) return "File's parent does not exist.";
    if (!fs::is_directory(path.parent_path(), ec)) return "File's parent is not a folder.";
    // A missing file is accepted only with an empty old_string, which is how a call asks for a new
    // file.
    if (!fs::exists(path, ec) && !old_string.empty()) return "File does not exist.";
    return std::nullopt;
}

// An empty old_string needs empty content, so it can create a file or fill one that exists but is
// empty, and cannot replace text that is already there.
std::optional<std::string> check_new_file_target(std::string_view content, std::string_view old_string) {
    if (old_string.empty() && !content.empty()) return "Cannot create new file - file already exists.";
    return std::nullopt;
}

// Counts from left to right without overlaps, the same matches replace_text replaces: "aa" occurs
// once in "aaa". An empty old_string counts zero.
std::size_t count_matches(std::string_view content, std::string_view old_string) {
    std::size_t n = 0;
    scan_occurrences<false>(content, old_string, [&](std::size_t at, std::uint64_t) {
        ++n;
        return at + old_string.size();
    });
    return n;
}

EditDataChange replace_first_occurrence(const std::string& file_path, std::string_view content,
                                        std::string_view old_string, std::string_view new_string) {
    EditDataChange change = base_change(file_path, content, old_string, new_string);
    const std::size_t at = content.find(old_string);
    // Without a match the content is returned unchanged, so a caller that must report a missing
    // string has to check for it beforehand.
    if (at == std::string_view::npos) {
        change.new_content = std::string(content);
        return change;
    }
    change.new_content.reserve(content.size() - old_string.size() + new_string.size());
    change.new_content.append(content.substr(0, at));
    change.new_content.append(new_string);
    change.new_content.append(content.substr(at + old_string.size()));
    return change;
}

EditDataChange replace_all_occurrences(const std::string& file_path, std::string_view content,
                                       std::string_view old_string, std::string_view new_string) {
    EditDataChange change = base_change(file_path, content, old_string, new_string);
    // An empty old_string has no places to replace, so the content is kept.
    change.new_content = old_string.empty() ? std::string(content) : replace_text(content, old_string, new_string);
    return change;
}

namespace {

// Calls `range(first, last)` with the lines of every occurrence of `old_string`, overlapping ones
// included, in the order of the text.
template <typename Range>
void for_each_match_line_range(std::string_view content, std::string_view old_string, Range&& range) {
    if (old_string.empty() || old_string.size() > content.size()) return;
    if (content.find('\r') == std::string_view::npos) {
        // Without carriage returns a match's first line is one past the line breaks before it, and
        // its last line adds the breaks inside it (not counting one at its very end).
        const std::uint64_t inside = count_newlines(old_string.substr(0, old_string.size() - 1));
        scan_occurrences<true>(content, old_string, [&](std::size_t at, std::uint64_t breaks) {
            range(breaks + 1, breaks + 1 + inside);
            return at + 1;
        });
        return;
    }
    // Line starts as the pieces' lengths (without a carriage return) give them.
    std::vector<std::uint64_t> starts;
    {
        std::uint64_t start = 0;
        std::size_t pos = 0;
        while (pos < content.size()) {
            std::size_t end = content.find('\n', pos);
            if (end == std::string_view::npos) end = content.size();
            std::size_t length = end - pos;
            if (end < content.size() && length > 0 && content[end - 1] == '\r') --length;
            starts.push_back(start);
            start += length + 1;
            pos = end + 1;
        }
    }
    const std::uint64_t lines = starts.size();
    // Positions only grow, so the count of starts at or before them is kept by a moving cursor.
    std::size_t first_cursor = 0, last_cursor = 0;
    // A cursor only moves forward, so first and last positions each need their own: the end of one
    // match can lie beyond the start of the next, overlapping one.
    auto line_of = [&](std::size_t& cursor, std::uint64_t position) -> std::uint64_t {
        while (cursor < starts.size() && starts[cursor] <= position) ++cursor;
        const std::uint64_t n = cursor;
        return n == 0 ? 1 : std::min(n, lines);
    };
    for (std::size_t at = content.find(old_string); at != std::string_view::npos; at = content.find(old_string, at + 1)) {
        const std::uint64_t first = line_of(first_cursor, at);
        range(first, line_of(last_cursor, at + old_string.size() - 1));
    }
}

// The lines covered by ranges given in the order of their first lines.
class CoveredLines {
public:
    void add(std::uint64_t first, std::uint64_t last) {
        // Ranges that overlap or touch are merged, so a shared line counts once: 2 to 3 and 4 to 5
        // become one run of four lines. This relies on first lines that do not decrease.
        if (open_ && first <= last_ + 1) {
            // The maximum matters when a range lies inside the run: 2 to 3 after 1 to 9 must not
            // shorten it.
            last_ = std::max(last_, last);
            return;
        }
        close();
        open_ = true;
        first_ = first;
        last_ = last;
    }
    std::uint64_t total() {
        // The last run is still open here. Closing it clears open_, so a second call to total does
        // not add it again.
        close();
        return total_;
    }

private:
    void close() {
        // A range whose last line lies before its first adds nothing; the unsigned subtraction
        // would otherwise wrap.
        if (open_ && last_ >= first_) total_ += last_ - first_ + 1;
        open_ = false;
    }
    bool open_ = false;
    std::uint64_t first_ = 0, last_ = 0, total_ = 0;
};

}  // namespace

LineRanges match_line_ranges(std::string_view content, std::string_view old_string) {
    LineRanges out;
    for_each_match_line_range(content, old_string,
                              [&](std::uint64_t first, std::uint64_t last) { out.emplace_back(first, last); });
    return out;
}

std::uint64_t count_covered_lines(LineRanges ranges) {
    auto by_first = [](const auto& a, const auto& b) { return a.first < b.first; };
    // CoveredLines needs the ranges ordered by first line. They were taken by value, so sorting
    // does not disturb the caller's list.
    if (!std::is_sorted(ranges.begin(), ranges.end(), by_first)) std::stable_sort(ranges.begin(), ranges.end(), by_first);
    CoveredLines covered;
    for (const auto& [first, last] : ranges) covered.add(first, last);
    return covered.total();
}

LineRanges map_replaced_ranges(std::string_view old_string, std::string_view new_string,
                               const LineRanges& old_ranges) {
    LineRanges out;
    if (new_string.empty()) return out;
    const auto new_breaks = static_cast<std::int64_t>(count_newlines(new_string));
    // A closing line break does not cover a further line: "a\nb\n" has two breaks but a span of 1,
    // hence two lines.
    const std::int64_t span = new_breaks - (new_string.back() == '\n' ? 1 : 0);
    const std::int64_t step = new_breaks - static_cast<std::int64_t>(count_newlines(old_string));
    std::int64_t shift = 0;
    for (const auto& [b, c] : old_ranges) {
        if (b > c) continue;
        const std::int64_t first = static_cast<std::int64_t>(b) + shift;
        if (first >= 1) out.emplace_back(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(first + span));
        shift += step;
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> edit_line_counts(std::string_view content, std::string_view old_string,
                                                         std::string_view new_string, bool replace_all) {
    // The pair is always inserted lines first, deleted lines second. For a single replacement the
    // two strings alone decide it, wherever the match lies.
    if (!replace_all) return {count_text_lines(new_string), count_text_lines(old_string)};
    const auto new_breaks = static_cast<std::int64_t>(count_newlines(new_string));
    const std::int64_t step = new_breaks - static_cast<std::int64_t>(count_newlines(old_string));
    if (step < 0 && !new_string.empty()) {
        // Shrinking replacements can move a later range before an earlier one: sort them first.
        LineRanges old_ranges = match_line_ranges(content, old_string);
        // The mapping reads old_ranges before the next line moves them away.
        const std::uint64_t inserted = count_covered_lines(map_replaced_ranges(old_string, new_string, old_ranges));
        return {inserted, count_covered_lines(std::move(old_ranges))};
    }
    // The replaced ranges keep the order of the matches, so both counts run along the text.
    const std::int64_t span = new_string.empty() ? 0 : new_breaks - (new_string.back() == '\n' ? 1 : 0);
    CoveredLines deleted, inserted;
    std::int64_t shift = 0;
    for_each_match_line_range(content, old_string, [&](std::uint64_t b, std::uint64_t c) {
        deleted.add(b, c);
        // The deleted lines are already noted at this point; an empty new_string only has no
        // inserted ones to add.
        if (new_string.empty() || b > c) return;
        const std::int64_t first = static_cast<std::int64_t>(b) + shift;
        if (first >= 1) inserted.add(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(first + span));
        shift += step;
    });
    return {inserted.total(), deleted.total()};
}

std::string edit_result_text(const EditParams& params, const EditResult& result, bool number_lines) {
    if (params.replace_all)
        return "The file " + params.file_path + " has been updated. All occurrences of '" + params.old_string +
               "' were successfully replaced with '" + params.new_string + "'.";
    const auto lines = context_enricher::split_content_lines(result.edit_change.new_content);
    const std::int64_t n = static_cast<std::int64_t>(lines.size());
    std::int64_t first = result.replace_first_line ? std::max<std::int64_t>(*result.replace_first_line - 4, 0) : 0;
    std::int64_t last = result.replace_last_line ? *result.replace_last_line + 4 : 4;
    // The arithmetic is signed because an empty file gives a last index of -1, which leaves the
    // snippet empty.
    last = std::min(last, n - 1);
    std::string snippet;
    if (n > 0 && first <= last)
        snippet = snippet_text(lines, static_cast<std::size_t>(first), static_cast<std::size_t>(last), number_lines);
    return "The file " + params.file_path +
           " has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n" + snippet;
}

std::string multi_edit_result_text(const MultiEditResult& result) {
    std::string items;
    for (std::size_t i = 0; i < result.edits.size(); ++i)
        items += "\n" + std::to_string(i + 1) + ". Replaced \"" + result.edits[i].old_string + "\" with \"" +
                 result.edits[i].new_string + "\"";
    return "Applied " + std::to_string(result.edits.size()) + " edit to " + result.file_path + ":\n" + items + "\n";
}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> file_tool_definitions(
    RemoteToolDefinitions remote, framework::tool::ToolContext context, std::string name,
    std::string description, boost::json::value parameters) {
    // `name` is not moved here because the local declaration below still needs it. Remote
    // definitions, when found, replace that declaration altogether.
    auto found = co_await remote_definitions(std::move(remote), std::move(context), name);
    if (found) co_return std::move(*found);
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(framework::tool::ToolDeclaration{std::move(name), std::move(description), std::nullopt,
                                                   framework::tool::tag::Plain{}, std::move(parameters)});
    co_return out;
}

// ---- Edit ----

boost::asio::awaitable<std::expected<EditOutput, ToolError>> EditTool::call(framework::tool::ToolContext context,
                                                                            std::optional<EditParams> params) const {
    if (!params) co_return std::unexpected(params_missing(edit_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::shared_ptr<FileToolEnvironment> env = std::move(*made);

    auto resolved = co_await resolve_cfs_path(*env, params->file_path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const std::string path = std::move(*resolved);
    // Taken before the read and held in a named local until the coroutine returns, so that
    // reading, checking and writing form one step for callers that take the same lock. A discarded
    // temporary would be gone at the end of this statement.
    const toolcall::FileChangeLock changing = co_await toolcall::FileChangeLock::hold(path);

    std::string content;
    FileAction action = FileAction::modified;
    // An undecodable file ends the call, because with its content taken as empty an empty
    // old_string would pass the new file check and overwrite it. Other read failures leave the
    // content empty and the action as added.
    auto read = co_await env->read_file_text_to_change(path);
    if (read) content = std::move(*read);
    else if (read.error().kind == FileReadError::Kind::undecodable)
        co_return std::unexpected(raw(std::move(read.error().message)));
    else action = FileAction::added;

    std::string old_string = params->old_string;
    std::string new_string = params->new_string;
    if (auto failed = validate_edit_target(path, new_string, old_string)) co_return std::unexpected(raw(*failed));
    if (auto failed = check_new_file_target(content, old_string)) co_return std::unexpected(raw(*failed));

    const bool exact = old_string.empty() || content.find(old_string) != std::string::npos;
    // A file with "\r\n" breaks may be addressed with plain "\n" in old_string. Strings that
    // already contain "\r\n" are left alone, as converting them again would double the carriage
    // return.
    if (!exact && content.find("\r\n") != std::string::npos && old_string.find("\r\n") == std::string::npos) {
        std::string crlf = replace_text(old_string, "\n", "\r\n");
        if (content.find(crlf) != std::string::npos) {
            old_string = std::move(crlf);
            // new_string is converted along with old_string so that the inserted lines keep the
            // file's line breaks: "a\nb" is written as "a\r\nb".
            if (new_string.find("\r\n") == std::string::npos) new_string = replace_text(new_string, "\n", "\r\n");
        }
    }
    // Similar blocks are tried only after the exact and the converted string have failed. The
    // block found is still counted below, so one that does not occur ends as not found, and one
    // that occurs repeatedly needs replace_all.
    if (!old_string.empty() && content.find(old_string) == std::string::npos && env->fuzzy_match_enabled()) {
        if (auto block = env->find_similar_block(content, old_string, new_string)) {
            CORVO_LOG_INFO("[Edit] similar block matched: {}", *block);
            old_string = std::move(*block);
        }
    }

    EditResult result;
    EditDataChange change;
    if (old_string.empty()) {
        // A new file, or an empty one filled.
        change = base_change(path, content, old_string, new_string);
        change.new_content = new_string;
        result.replace_first_line = 0;
        // Line positions are zero-based, so a new text of "a\nb" covers 0 to 1.
        result.replace_last_line = static_cast<std::int32_t>(count_newlines(new_string));
    } else {
        const std::size_t matches = count_matches(content, old_string);
        if (matches == 0) co_return std::unexpected(raw(not_found_text(old_string)));
        // Several matches are refused rather than the first one taken, since the call does not say
        // which is meant.
        if (matches > 1 && !params->replace_all)
            co_return std::unexpected(raw(
                "Found " + std::to_string(matches) +
                " matches of the string to replace, but replace_all is false. To replace all occurrences, set "
                "replace_all to true. To replace only one occurrence, please provide more context to uniquely "
                "identify the instance.\nString: " +
                old_string));
        if (params->replace_all) {
            change = replace_all_occurrences(path, content, old_string, new_string);
        } else {
            change = replace_first_occurrence(path, content, old_string, new_string);
            // The breaks before the match are its zero-based line. With three before it and two
            // inside new_string the position is 3 to 5. A replace_all edit records no position, as
            // its result text shows no snippet.
            const auto first = count_newlines(std::string_view(content).substr(0, content.find(old_string)));
            result.replace_first_line = static_cast<std::int32_t>(first);
            result.replace_last_line = static_cast<std::int32_t>(first + count_newlines(new_string));
        }
    }

    // Counted with the strings as adapted above, and before `content` is moved into the change
    // record.
    const auto [inserted, deleted] = edit_line_counts(content, old_string, new_string, params->replace_all);
    FileToolcallDataChange file_change;
    file_change.file_path = path;
    // The path as the caller wrote it is kept for display only when resolving changed it.
    if (path != params->file_path) file_change.display_path = params->file_path;
    file_change.file_action = action;
    file_change.old_content = std::move(content);
    file_change.new_content = change.new_content;
    file_change.diff_info.insert_line_count = inserted;
    file_change.diff_info.delete_line_count = deleted;

    const std::string id = env->toolcall_id();
    std::vector<FileToolcallDataChange> recorded{file_change};
    // The snapshot is recorded before the file is written, so a failed write has something to roll
    // back and a failed recording leaves the file untouched. A copy is handed over because the
    // change is needed again for the write and the result.
    auto noted = co_await env->update_snapshot_info(id, std::move(recorded));
    if (!noted) co_return std::unexpected(raw(std::move(noted.error())));
    auto written = co_await env->write_change(file_change);
    if (!written) {
        co_await env->rollback_snapshot(id);
        co_return std::unexpected(raw(std::move(written.error())));
    }

    result.can_show_diff = co_await env->can_show_diff(path);
    result.edit_change = std::move(change);
    result.changes.push_back(std::move(file_change));
    EditOutput output;
    output.data = std::move(result);
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> EditTool::format_result(
    framework::tool::ToolContext context, std::optional<EditParams> params, EditOutput output) const {
    // Lines are numbered unless an environment is available and its model's settings say
    // otherwise; a missing environment does not fail the formatting.
    bool number_lines = true;
    if (auto env = environment_(context); env && *env) {
        auto model = (*env)->model();
        number_lines = context_enricher::read_settings(model.get()).number_lines;
    }
    co_return boost::json::value(
        boost::json::string(edit_result_text(params.value_or(EditParams()), output.data, number_lines)));
}

boost::json::value EditTool::result_to_json(EditOutput output) const {
    return without_file_texts(json::encode(output));
}

// ---- MultiEdit ----

boost::asio::awaitable<std::expected<MultiEditOutput, ToolError>> MultiEditTool::call(
    framework::tool::ToolContext context, std::optional<MultiEditParams> params) const {
    if (!params) co_return std::unexpected(params_missing(multi_edit_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::shared_ptr<FileToolEnvironment> env = std::move(*made);

    auto resolved = co_await resolve_cfs_path(*env, params->file_path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const std::string path = std::move(*resolved);
    if (path.empty() || path.front() != '/') co_return std::unexpected(raw("Invalid path"));
    const toolcall::FileChangeLock changing = co_await toolcall::FileChangeLock::hold(path);

    auto read = co_await env->read_file_text_to_change(path);
    // Every read failure ends the call, so unlike Edit this tool needs a file that already exists.
    if (!read) co_return std::unexpected(raw(std::move(read.error().message)));
    const std::string original = std::move(*read);

    // A copy, since similar blocks may take the place of the old strings.
    std::vector<MultiEditItem> edits = params->edits;
    if (env->fuzzy_match_enabled()) {
        for (auto& edit : edits) {
            // Strings found exactly are not replaced by a similar block, and empty ones are left
            // to the checks below.
            if (edit.old_string.empty() || original.find(edit.old_string) != std::string::npos) continue;
            if (auto block = env->find_similar_block(original, edit.old_string, edit.new_string)) {
                CORVO_LOG_INFO("[MultiEdit] similar block matched: {}", *block);
                edit.old_string = std::move(*block);
            }
        }
    }
    // All edits are checked against the text as read before the first is applied, so one rejected
    // edit leaves the file untouched.
    for (const auto& edit : edits) {
        if (auto failed = validate_edit_target(path, edit.new_string, edit.old_string))
            co_return std::unexpected(raw(*failed));
        if (auto failed = check_new_file_target(original, edit.old_string)) co_return std::unexpected(raw(*failed));
        // An empty old_string counts zero matches and is refused here, so creating or filling a
        // file stays with Edit. Several matches are accepted; without replace_all the first one is
        // replaced.
        if (count_matches(original, edit.old_string) == 0) co_return std::unexpected(raw(not_found_text(edit.old_string)));
    }

    std::string current = original;
    std::uint64_t inserted = 0, deleted = 0;
    // Each edit works on the text left by the one before, so their order matters. The line counts
    // are summed per edit: a line changed by two edits counts twice.
    for (const auto& edit : edits) {
        const auto [ins, del] = edit_line_counts(current, edit.old_string, edit.new_string, edit.replace_all);
        inserted += ins;
        deleted += del;
        EditDataChange step = edit.replace_all ? replace_all_occurrences(path, current, edit.old_string, edit.new_string)
                                               : replace_first_occurrence(path, current, edit.old_string, edit.new_string);
        current = std::move(step.new_content);
    }

    FileToolcallDataChange file_change;
    file_change.file_path = path;
    if (path != params->file_path) file_change.display_path = params->file_path;
    file_change.file_action = FileAction::modified;
    // One change record spans from the text as read to the final text, so all edits are recorded,
    // written and rolled back together.
    file_change.old_content = original;
    file_change.new_content = std::move(current);
    file_change.diff_info.insert_line_count = inserted;
    file_change.diff_info.delete_line_count = deleted;

    const std::string id = env->toolcall_id();
    std::vector<FileToolcallDataChange> recorded{file_change};
    auto noted = co_await env->update_snapshot_info(id, std::move(recorded));
    if (!noted) co_return std::unexpected(raw(std::move(noted.error())));
    auto written = co_await env->write_change(file_change);
    if (!written) {
        co_await env->rollback_snapshot(id);
        co_return std::unexpected(raw(std::move(written.error())));
    }

    MultiEditOutput output;
    output.data.can_show_diff = co_await env->can_show_diff(path);
    output.data.file_path = path;
    // These are the edits with any similar blocks put in, so the result text names the strings
    // that were looked for in the file.
    output.data.edits = std::move(edits);
    output.data.changes.push_back(std::move(file_change));
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> MultiEditTool::format_result(
    framework::tool::ToolContext, std::optional<MultiEditParams>, MultiEditOutput output) const {
    co_return boost::json::value(boost::json::string(multi_edit_result_text(output.data)));
}

// Only the JSON form loses the file texts; the output itself keeps them.
boost::json::value MultiEditTool::result_to_json(MultiEditOutput output) const {
    return without_file_texts(json::encode(output));
}

}  // namespace corvo::agent_v3::tools
