/*
 * Converts between line and character positions, character offsets and the bytes of a document's
 * UTF-8 text. The table of line starts is built once from the content, and the lookups both ways
 * read it, so a change of the content needs a new table. Only cutting out text goes down to byte
 * offsets.
 */
#include "infrastructure/ide_model/text_document.hpp"

#include "corvo/base/utf8.hpp"

#include <algorithm>

namespace corvo::ide_model {
namespace {

using base::utf8::is_continuation;

std::uint64_t count_chars(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s)
        if (!is_continuation(c)) ++n;
    return n;
}

// The byte offset of the character at `offset` (the size for an offset at or past the end).
std::size_t byte_of_char(std::string_view s, std::uint64_t offset) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        if (chars == offset) return i;
        ++chars;
    }
    return s.size();
}

}  // namespace

VSTextDocument VSTextDocument::from_text_document(TextDocument document) {
    VSTextDocument out;
    out.uri = std::move(document.uri);
    out.language_id = std::move(document.language_id);
    out.version = document.version;
    out.content = std::move(document.text);
    out.is_dirty = document.is_dirty;
    out.scheme = std::move(document.scheme);
    std::vector<std::uint64_t> starts{0};
    std::uint64_t index = 0;  // character index
    const std::string& s = out.content;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (is_continuation(c)) continue;
        if (c == '\n') {
            starts.push_back(index + 1);
        } else if (c == '\r') {
            // "\r\n" is one line break of two characters: in "a\r\nb" the "\r" has index 1, so the
            // next line starts at 3, and the "\n" is skipped here lest it start a line of its own.
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                starts.push_back(index + 2);
                ++i;
                ++index;
            } else {
                starts.push_back(index + 1);
            }
        }
        ++index;
    }
    out.line_offsets = std::move(starts);
    return out;
}

std::uint64_t VSTextDocument::char_count() const { return count_chars(content); }

std::uint64_t VSTextDocument::offset_at(std::uint64_t line, std::uint64_t character) const {
    const auto& starts = line_offsets ? *line_offsets : std::vector<std::uint64_t>{};
    const std::uint64_t total = char_count();
    // A line past the last one, or a document without a table, gives the end of the content.
    if (line >= starts.size()) return total;
    std::uint64_t start = starts[line];
    if (character == 0) return start;
    std::uint64_t next = line + 1 < starts.size() ? starts[line + 1] : total;
    // A character past the end of its line stops at the start of the next, behind the line break.
    return std::min(start + character, next);
}

Position VSTextDocument::position_at(std::uint64_t offset) const {
    offset = std::min(offset, char_count());
    if (!line_offsets || line_offsets->empty()) return {0, offset};
    const auto& starts = *line_offsets;
    std::size_t low = 0, high = starts.size();
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        if (offset < starts[mid]) high = mid;
        else low = mid + 1;
    }
    std::size_t line = low - 1;
    return {line, offset - starts[line]};
}

std::string VSTextDocument::get_text(const std::optional<Range>& range) const {
    if (!range) return content;
    std::uint64_t start = offset_at(range->start.line, range->start.character);
    std::uint64_t end = offset_at(range->end.line, range->end.character);
    if (end <= start) return {};
    // substr counts bytes, so both character offsets are converted first; a cut then falls between
    // whole characters.
    std::size_t from = byte_of_char(content, start);
    std::size_t to = byte_of_char(content, end);
    return content.substr(from, to - from);
}

}  // namespace corvo::ide_model
