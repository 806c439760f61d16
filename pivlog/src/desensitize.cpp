/*
 * Finds token-like patterns in a byte buffer and overwrites parts of them with '*' in place. Six
 * passes run one after another over the same text, so a later pass sees the stars left by an
 * earlier one. Marked tokens are paired from sorted marker positions, the three identifier kinds
 * share a fixed-width scanner, and user names and JSON Web Tokens have scanners of their own.
 * Matching is by bytes and needs no word boundary, so an identifier inside a longer run of letters
 * is found too.
 */
#include "desensitize.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace pivlog {

namespace {

using namespace std::string_view_literals;

constexpr std::array kStartMarkers = {"sesstok-"sv, "acctokn-"sv, "reftokn-"sv};
constexpr std::array kEndMarkers = {"-sesx9"sv, "-accx9"sv, "-refx9"sv};
constexpr std::array kDocTypes = {"doc"sv, "dox"sv, "dcx"sv, "sht"sv, "shp"sv, "bas"sv, "bit"sv,
                                  "min"sv, "mix"sv, "wik"sv, "wiz"sv, "fil"sv, "fol"sv, "sld"sv,
                                  "slm"sv, "tab"sv, "tpl"sv, "vid"sv, "pdf"sv};
constexpr std::array kRegions = {"cn"sv, "us"sv, "sg"sv, "jp"sv};
constexpr std::array kObjectPrefixes = {"obcn"sv, "obus"sv};
constexpr std::string_view kJwtPrefix = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.";

constexpr std::uint8_t kMask = '*';

bool is_alpha(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(std::uint8_t c) { return is_alpha(c) || is_digit(c); }
bool is_lower(std::uint8_t c) { return c >= 'a' && c <= 'z'; }
bool is_upper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_separator(std::uint8_t c) { return c == '/' || c == '\\'; }

// The letters found at one position of the codes of a table.
template <std::size_t N>
constexpr std::array<bool, 26> letters_at(const std::array<std::string_view, N>& codes, std::size_t at) {
    std::array<bool, 26> set{};
    for (auto code : codes) set[static_cast<std::size_t>(code[at] - 'a')] = true;
    return set;
}

// Each position has its own set, so letters from different codes can combine: 'v', 'o' and 'x' all
// pass although "vox" is not a type code.
constexpr auto kSet1 = letters_at(kDocTypes, 0);
constexpr auto kSet2 = letters_at(kDocTypes, 1);
constexpr auto kSet3 = letters_at(kDocTypes, 2);
constexpr auto kSet4 = letters_at(kRegions, 0);
constexpr auto kSet5 = letters_at(kRegions, 1);

// is_lower has to come first, as it keeps the index within 0 to 25.
bool in_set(const std::array<bool, 26>& set, std::uint8_t c) { return is_lower(c) && set[c - 'a']; }

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

template <std::size_t N>
bool in_table(std::span<const std::uint8_t> bytes, const std::array<std::string_view, N>& table) {
    return std::ranges::any_of(table, [&](std::string_view code) { return equals(bytes, code); });
}

// An empty or reversed range masks nothing, which callers rely on when markers overlap.
void mask(std::span<std::uint8_t> text, std::size_t from, std::size_t to) {
    if (from < to) std::fill(text.begin() + static_cast<std::ptrdiff_t>(from),
                             text.begin() + static_cast<std::ptrdiff_t>(to), kMask);
}

void find_all(std::span<const std::uint8_t> text, std::string_view needle, std::vector<std::size_t>& out) {
    // Adding on the left avoids the unsigned wrap that text.size() - needle.size() would give for
    // a text shorter than the needle.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (equals(text.subspan(i, needle.size()), needle)) out.push_back(i);
    }
}

// Collects marker positions, sorts them, reduces them to alternating starts and ends, and masks
// between each pair. Any start kind pairs with any end kind. A start is recorded at its first byte
// and an end just past its last, so e - s is the whole token's length.
void mask_marked_tokens(std::span<std::uint8_t> text) {
    struct Mark {
        std::size_t pos;
        bool is_end;
    };
    std::vector<Mark> marks;
    std::vector<std::size_t> found;
    for (auto marker : kStartMarkers) {
        found.clear();
        find_all(text, marker, found);
        for (auto p : found) marks.push_back({p, false});
    }
    for (auto marker : kEndMarkers) {
        found.clear();
        find_all(text, marker, found);
        for (auto p : found) marks.push_back({p + marker.size(), true});
    }
    if (marks.empty()) return;
    // At equal positions starts go first, so back-to-back tokens merge. In
    // "sesstok-aaa-sesx9sesstok-bbb-sesx9" the second start at 17 is dropped, the end at 34
    // replaces the one at 17, and bytes 8 to 27 are masked.
    std::ranges::stable_sort(marks, [](const Mark& a, const Mark& b) {
        return a.pos != b.pos ? a.pos < b.pos : (!a.is_end && b.is_end);
    });

    std::vector<Mark> kept;
    // Ends before the first start are dropped. In a run of starts the first stays, in a run of
    // ends the last, which gives the widest range.
    for (const auto& m : marks) {
        if (kept.empty()) {
            if (!m.is_end) kept.push_back(m);
        } else if (kept.back().is_end == m.is_end) {
            if (m.is_end) kept.back() = m;  // a later end replaces the earlier one
        } else {
            kept.push_back(m);
        }
    }
    // Stepping by pairs leaves out a final start that has no end.
    for (std::size_t i = 0; i + 1 < kept.size(); i += 2) {
        std::size_t s = kept[i].pos;
        std::size_t e = kept[i + 1].pos;
        // A start marker overlapping its end marker gives an empty range.
        if (e - s == 50) {
            // Masks the middle 26 bytes, leaving 4 payload bytes visible after the start marker
            // and 6 before the end marker.
            mask(text, s + 12, e - 12);
        } else if (e >= 6) {
            // 8 and 6 are the marker lengths. In "sesstok-sesx9" the markers share a hyphen, so
            // the range is 8 to 7 and nothing is masked.
            mask(text, s + 8, e - 6);
        }
    }
}

// Scans for fixed-width matches and masks bytes from up to, but not including, to within each.
// After a hit the scan jumps past it, so matches never overlap and the leftmost one wins.
template <class Match>
void mask_matches(std::span<std::uint8_t> text, std::size_t width, Match&& match, std::size_t from, std::size_t to) {
    if (text.size() < width) return;
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i + width <= text.size();) {
        if (match(text.subspan(i, width))) {
            hits.push_back(i);
            i += width;
        } else {
            ++i;
        }
    }
    for (auto h : hits) mask(text, h + from, h + to);
}

// Expects exactly 27 bytes: 3 for the type, 2 for the region and 22 others.
bool is_document_id(std::span<const std::uint8_t> b) {
    return in_table(b.first(3), kDocTypes) && in_table(b.subspan(3, 2), kRegions) &&
           std::ranges::all_of(b.subspan(5), is_alnum);
}

bool is_scattered_document_id(std::span<const std::uint8_t> b) {
    if (!is_upper(b[0])) return false;
    if (!in_set(kSet1, b[4]) || !in_set(kSet2, b[9]) || !in_set(kSet3, b[14]) || !in_set(kSet4, b[19]) ||
        !in_set(kSet5, b[24])) {
        return false;
    }
    for (std::size_t i = 1; i < 27; ++i) {
        // Positions 4, 9, 14, 19 and 24 were already checked against the letter sets.
        if (i % 5 == 4) continue;
        if (!is_alnum(b[i])) return false;
    }
    return true;
}

bool is_object_id(std::span<const std::uint8_t> b) {
    return in_table(b.first(4), kObjectPrefixes) &&
           std::ranges::all_of(b.subspan(4), [](std::uint8_t c) { return is_lower(c) || is_digit(c); });
}

// Walks the text one path component at a time. In "/Users/bob/x" the name starts at 7 and ends at
// 10, so three bytes are masked. Repeated separators count as one.
void mask_user_names(std::span<std::uint8_t> text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && !is_separator(text[i])) ++i;
        if (i == n) return;
        while (i < n && is_separator(text[i])) ++i;
        // "Users" and a following separator need 6 bytes; this also keeps text[i + 5] in range.
        if (n - i < 6) return;
        if (!equals(text.subspan(i, 5), "Users")) continue;
        if (!is_separator(text[i + 5])) {
            i += 6;
            continue;
        }
        std::size_t start = i + 5;
        while (start < n && is_separator(text[start])) ++start;
        std::size_t end = start;
        while (end < n && !is_separator(text[end])) ++end;
        if (end == n) return;
        mask(text, start, end);
        // Resumes on the separator after the name, so that it can introduce another "Users"
        // component.
        i = end;
    }
}

void mask_jwts(std::span<std::uint8_t> text) {
    const std::size_t width = kJwtPrefix.size();
    for (std::size_t i = 0; i + width <= text.size();) {
        if (!equals(text.subspan(i, width), kJwtPrefix)) {
            ++i;
            continue;
        }
        std::size_t j = i + width;
        // Accepts the base64url alphabet and the dots between parts, so the dot before the
        // signature is masked as well. The first other byte, such as a space or quote, ends the
        // token.
        while (j < text.size() && (is_alnum(text[j]) || text[j] == '-' || text[j] == '_' || text[j] == '.')) {
            text[j++] = kMask;
        }
        i = j;
    }
}

}  // namespace

void remove_sensitive_log(std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0) return;
    std::span<std::uint8_t> text(data, length);
    mask_marked_tokens(text);
    mask_matches(text, 27, is_document_id, 5, 27);
    mask_matches(text, 27, is_scattered_document_id, 5, 27);
    // Bytes 4 to 17 are masked, so the last 6 of the 24 stay readable.
    mask_matches(text, 24, is_object_id, 4, 18);
    mask_user_names(text);
    mask_jwts(text);
}

}  // namespace pivlog
