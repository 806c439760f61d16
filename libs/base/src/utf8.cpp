/*
 * Decodes, checks, repairs and encodes UTF-8 held in byte strings. step reads one character or one
 * bad stretch at an offset and says how many bytes it covers; decode, count and first_chars simply
 * loop over it, while valid_prefix turns to it only where its ASCII fast path stops. sanitize and
 * first_fault use valid_prefix to find a fault and step to measure it. Inside the text step covers
 * at least one byte, so these loops keep moving forward.
 */
#include "corvo/base/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::base::utf8 {

Step step(std::string_view text, std::size_t at, Bad bad) noexcept {
    if (at >= text.size()) return {};
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    // The sequence a lead byte opens, and the range its second byte must fall in so that the value is
    // neither overlong, nor a surrogate, nor above U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // 80 to C1 and F5 to FF open nothing and leave need at 0: C0 and C1 could only spell values
    // below 0x80, which fit in one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3, cp = lead & 0x0F;
        // E0 A0 80 is U+0800, the first value that needs three bytes, and ED 9F BF is U+D7FF, the
        // last before the surrogates.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4, cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t k = need ? 1 : 0;
    while (k < need && at + k < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (k == 1 ? (next < lo || next > hi) : (next & 0xC0) != 0x80) break;
        cp = (cp << 6) | (next & 0x3F);
        ++k;
    }
    if (need && k == need) return {cp, need, true};
    // For E2 82 41 the loop stops with k at 2. Bad::subpart covers both bytes with one
    // replacement; otherwise the length is 1, and 82 is met next as a fault of its own.
    return {replacement, bad == Bad::subpart && k > 0 ? k : 1, false};
}

std::size_t valid_prefix(std::string_view text) noexcept {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, 64 bytes at a time, then eight.
#if defined(__SSE2__)
        for (const char* p = text.data(); i + 64 <= size; i += 64) {
            auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + at)); };
            const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)), _mm_or_si128(load(32), load(48)));
            if (_mm_movemask_epi8(any) != 0) break;
        }
#endif
        for (std::uint64_t word; i + 8 <= size; i += 8) {
            std::memcpy(&word, text.data() + i, 8);
            // Tests the top bit of all eight bytes at once, so byte order does not matter. On a
            // hit i stays put, and step takes one character before the fast paths are tried again.
            if (word & 0x8080808080808080ull) break;
        }
        // Sixteen ASCII bytes, for example, are used up by now, and there is no character left for
        // step to judge.
        if (i == size) break;
        const Step s = step(text, i);
        if (!s.valid) return i;
        i += s.length;
    }
    return size;
}

// Copies all n bytes even when some are not ASCII, so a false result still leaves a full copy in
// out, which needs room for n bytes.
bool copy_checking_ascii(char* out, const char* in, std::size_t n) noexcept {
    std::size_t i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    __m128i any = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    }
    high = static_cast<unsigned>(_mm_movemask_epi8(any));
#endif
    for (; i < n; ++i) {
        out[i] = in[i];
        high |= static_cast<unsigned char>(in[i]) & 0x80u;
    }
    return high == 0;
}

namespace {

// Whether the bad stretch of `length` bytes at `at` is a character the end of the text cut short.
bool cut_short(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // E2 as the last byte waits for more and counts as cut short; FF there does not, as no
    // character begins with it. E2 41 is malformed: its stretch of 1 ends before the text does.
    return at + length == text.size() && lead >= 0xC2 && lead <= 0xF4;
}

}  // namespace

std::optional<Fault> first_fault(std::string_view text) noexcept {
    const std::size_t at = valid_prefix(text);
    if (at == text.size()) return std::nullopt;
    const std::size_t length = step(text, at).length;
    return Fault{at, length, cut_short(text, at, length)};
}

// Drops an unfinished character at the end and leaves other faults alone: 61 E2 gives 61, while 61
// FF comes back unchanged.
std::string_view whole_characters(std::string_view text) noexcept {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size();
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        start = text.size() - back;
        if (!is_continuation(text[start])) break;
    }
    if (start == text.size()) return text;
    const Step last = step(text, start);
    return !last.valid && cut_short(text, start, last.length) ? text.substr(0, start) : text;
}

std::size_t floor_boundary(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return text.size();
    // At most three continuation bytes belong to the character before them.
    for (std::size_t back = 0; back < 4 && at >= back; ++back) {
        const std::size_t start = at - back;
        if (!is_continuation(text[start])) {
            if (back == 0) return at;
            const Step s = step(text, start);
            // In 61 C3 A9 with at 2, the character at 1 reaches past 2, so the answer is 1. In 61
            // 80 with at 1, the character at 0 ends there and 1 stands.
            return s.valid && start + s.length > at ? start : at;
        }
        if (start == 0) break;
    }
    return at;  // a stray continuation byte is a character of its own
}

std::string_view first_chars(std::string_view text, std::size_t count, Bad bad) noexcept {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) end += step(text, end, bad).length;
    return text.substr(0, end);
}

std::string sanitize(std::string_view text, Bad bad) {
    std::string out;
    out.reserve(text.size());
    // Well-formed stretches are copied whole; each bad one becomes its replacements.
    for (std::size_t i = 0; i < text.size();) {
        // Counted from i, and 0 when two faults adjoin.
        const std::size_t good = valid_prefix(text.substr(i));
        out.append(text.substr(i, good));
        i += good;
        if (i == text.size()) break;
        const Step s = step(text, i, bad);
        append(out, s.code_point);
        i += s.length;
    }
    return out;
}

std::u32string decode(std::string_view text, Bad bad) {
    std::u32string out;
    // Large enough for any text: each step takes at least one byte and yields one code point.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Step s = step(text, i, bad);
        out.push_back(s.code_point);
        i += s.length;
    }
    return out;
}

std::size_t count(std::string_view text, Bad bad) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += step(text, i, bad).length;
    return n;
}

void append(std::string& out, char32_t cp) {
    // These have no well-formed UTF-8, and step would reject their bytes.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = replacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 02 and 2C, which become E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append(out, cp);
    return out;
}

}  // namespace corvo::base::utf8
