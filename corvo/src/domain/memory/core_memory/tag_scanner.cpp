#include "domain/memory/core_memory/tag_scanner.hpp"

#include "domain/memory/core_memory/core_memory_records.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::memory {

namespace {

enum class State { outside, after_open, name, before_attr, attr_name, after_attr, before_value, quoted, unquoted, after_value, before_close };

inline char32_t decode(std::string_view text, std::size_t& i) {
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
        ++i;
        return b;
    }
    const auto step = base::utf8::step(text, i);
    i += step.length;
    return step.code_point;
}

inline bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_unicode_space(c);
}
// Beyond ASCII every letter-like code point counts; white space never does.
inline bool is_alpha(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !is_space(c);
}
inline bool is_alnum(char32_t c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

inline bool ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_alnum(char c) {
    const auto u = static_cast<unsigned char>(c);
    return ascii_alpha(u) || (u >= '0' && u <= '9');
}

// Most "<" start no tag: an ASCII name other than one starting with "m", or no name at all, ends
// the tag at the first character after it, which is consumed with it. Where the scan for the next
// "<" resumes after the "<" before `i`, the size when the text ends first, or `may_open` when the
// state machine must read on from `i`.
constexpr std::size_t may_open = std::string_view::npos;

std::size_t past_plain_open(std::string_view text, std::size_t i) {
    const std::size_t size = text.size();
    std::size_t j = i;
    while (j < size && ascii_space(text[j])) ++j;
    if (j == size) return size;
    const auto b = static_cast<unsigned char>(text[j]);
    if (b >= 0x80 || b == 'm') return may_open;
    if (!ascii_alpha(b)) return j + 1;
    ++j;
    while (j < size && ascii_alnum(text[j])) ++j;
    if (j == size) return size;
    return static_cast<unsigned char>(text[j]) < 0x80 ? j + 1 : may_open;
}

// Whether the "<" before `i` surely starts no tag and the bytes it consumes hold no other "<": the
// usual case, in which the scan may go on from `i` as if it had stepped past them. Decided from
// the sixteen bytes at `i` without a branch per byte; false sends the caller to the exact reading.
bool plainly_no_tag(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
    if (i + 16 > text.size()) return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto within = [](__m128i x, char low, char span) {
        const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(span)), t);
    };
    auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    // Bit 16 stands for the bytes past the window: reaching it is never plain.
    constexpr unsigned past = 1u << 16;
    const unsigned space = bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), within(v, 0x09, 4)));
    const __m128i alpha_bytes = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25);
    const unsigned alpha = bits(alpha_bytes);
    const unsigned alnum = bits(_mm_or_si128(alpha_bytes, within(v, '0', 9)));
    const unsigned lt = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    const unsigned high = bits(v);
    const unsigned em = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('m')));
    // The first byte after the spaces, and the byte that ends a name starting there.
    const auto first = static_cast<unsigned>(std::countr_zero((~space & 0xFFFFu) | past));
    // (With nothing but spaces in the window no bit is left above the first: the end is past it too.)
    const auto end = std::min(16u, static_cast<unsigned>(std::countr_zero(((~alnum & 0xFFFFu) | past) &
                                                                          (~0u << (first + 1)))));
    const unsigned odd_first = ((em | high | lt | past) >> first) & 1u;
    const unsigned odd_end = (alpha >> first) & ((high | lt | past) >> end) & 1u;
    return (odd_first | odd_end) == 0;
#else
    (void)text, (void)i;
    return false;
#endif
}

// Splits the value at "|", trims each piece of white space and keeps the non-empty ones.
void take(std::string& value, std::vector<std::string>& ids) {
    if (value.empty()) return;
    std::string_view rest = value;
    for (;;) {
        const auto bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        while (!piece.empty() && ascii_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && ascii_space(piece.back())) piece.remove_suffix(1);
        const bool ascii_ends = piece.empty() || (static_cast<unsigned char>(piece.front()) < 0x80 &&
                                                  static_cast<unsigned char>(piece.back()) < 0x80);
        if (ascii_ends) {
            if (!piece.empty()) ids.emplace_back(piece);
        } else if (auto trimmed = util::trim_unicode_space(piece); !trimmed.empty()) {
            ids.push_back(std::move(trimmed));
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    value.clear();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> scan_core_memory_tags(std::string_view text) {
    static constexpr std::string_view tag_name = "mccoremem";
    static constexpr std::string_view attribute_name = "id";
    std::vector<std::string> ids;
    std::string value;
    // The name being read matches `expected` so far when `matching`; its length in code points.
    std::string_view expected = tag_name;
    std::size_t matched = 0;
    bool matching = false;
    auto start_name = [&](std::string_view want) {
        expected = want;
        matched = 0;
        matching = true;
    };
    auto name_char = [&](char32_t c) {
        if (matching && matched < expected.size() && c == static_cast<unsigned char>(expected[matched]))
            ++matched;
        else
            matching = false;
    };
    auto name_is = [&] { return matching && matched == expected.size(); };

    char32_t quote = 0;
    std::size_t quote_at = 0;
    State st = State::outside;
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        if (st == State::outside) {
            const void* lt = std::memchr(text.data() + i, '<', size - i);
            if (!lt) break;
            const auto after_lt = static_cast<std::size_t>(static_cast<const char*>(lt) - text.data()) + 1;
            if (plainly_no_tag(text, after_lt)) {
                i = after_lt;
                continue;
            }
            i = past_plain_open(text, after_lt);
            if (i != may_open) continue;
            i = after_lt;
            value.clear();
            st = State::after_open;
            continue;
        }
        if (st == State::quoted) {
            // A quote byte never sits inside a longer sequence, so the value runs to the next one.
            const void* close = std::memchr(text.data() + i, static_cast<int>(quote), size - i);
            if (!close) break;
            const auto end = static_cast<std::size_t>(static_cast<const char*>(close) - text.data());
            value.append(text.data() + i, end - i);
            i = end + 1;
            st = State::after_value;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = decode(text, i);
        switch (st) {
            case State::outside:
            case State::quoted: break;
            case State::after_open:
                if (is_alpha(c)) start_name(tag_name), name_char(c), st = State::name;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::name:
                if (is_alnum(c)) name_char(c);
                else if (is_space(c)) st = name_is() ? State::before_attr : State::outside;
                else st = State::outside;
                break;
            case State::before_attr:
                if (is_alpha(c)) start_name(attribute_name), name_char(c), st = State::attr_name;
                else if (c == '/') st = State::before_close;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::attr_name:
                if (is_alnum(c)) name_char(c);
                else if (c == '=') st = name_is() ? State::before_value : State::outside;
                else if (is_space(c)) st = name_is() ? State::after_attr : State::outside;
                else st = State::outside;
                break;
            case State::after_attr:
                if (c == '=') st = State::before_value;
                else if (c == '/') st = State::before_close;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::before_value:
                if (c == '"' || c == '\'') quote = c, quote_at = at, value.clear(), st = State::quoted;
                else if (c == '/') st = State::before_close;
                else if (c == '>') st = State::outside;
                else if (!is_space(c)) value.assign(text.data() + at, i - at), st = State::unquoted;
                break;
            case State::unquoted:
                if (is_space(c)) take(value, ids), st = State::after_value;
                else if (c == '/') take(value, ids), st = State::before_close;
                else if (c == '>') take(value, ids), st = State::outside;
                else value.append(text.data() + at, i - at);
                break;
            case State::after_value:
                if (c == '/') st = State::before_close;
                else if (c == '>') take(value, ids), st = State::outside;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::before_close:
                if (c == '>') take(value, ids), st = State::outside;
                else if (!is_space(c)) st = State::outside;
                break;
        }
    }
    if (st == State::unquoted) take(value, ids);
    if (st == State::quoted) return std::unexpected("Unclosed quote in attribute value at position " + std::to_string(quote_at));
    return ids;
}

}  // namespace corvo::memory
