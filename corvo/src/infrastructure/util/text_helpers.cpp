/*
 * Cuts, trims and quotes UTF-8 text, pulls tagged blocks out of it, and makes identifiers from the
 * clock and random bytes. The cutting and trimming code walks bytes and leaves character lengths
 * to base::utf8::step, forward through decode_at and backward through decode_before. Identifiers
 * take one path: cjk_ulid gathers the time and the random bytes, and cjk_ulid_from turns them into
 * text with no other input, so equal inputs give equal identifiers.
 */
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/utf8.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace corvo::util {
namespace {

using base::utf8::is_continuation;

}  // namespace

std::string substring_by_chars(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t cut_start = start;
    while (cut_start < text.size() && is_continuation(text[cut_start])) ++cut_start;
    if (cut_start >= text.size()) return {};
    // The last character that starts before `end`, kept whole.
    std::size_t last = std::min(end, text.size());
    // Keeps last - 1 below from wrapping around when the end is 0.
    if (last == 0) return {};
    // Steps back from the last byte before the end to the first byte of its character. In "aéb" (4
    // bytes) an end of 2 falls inside "é": at becomes 1, the step is 2 bytes long, and the cut
    // ends at 3.
    std::size_t at = last - 1;
    while (at > 0 && is_continuation(text[at])) --at;
    std::size_t cut_end = std::min(text.size(), at + base::utf8::step(text, at).length);
    // Holds when the end lies before the start, or when both fall inside one character, since the
    // start has then moved past it.
    if (cut_end <= cut_start) return {};
    return std::string(text.substr(cut_start, cut_end - cut_start));
}

std::uint64_t current_timestamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) throw std::logic_error("Time went backwards");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string cjk_ulid_from(std::uint64_t millis, const unsigned char (&random)[10]) {
    // The mask leaves 48 bits, so the shift by 80 fills the 128-bit number exactly and the random
    // bytes never overlap the time.
    unsigned __int128 n = static_cast<unsigned __int128>(millis & 0xFFFF'FFFF'FFFFull) << 80;
    for (int i = 0; i < 10; ++i) n |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));
    std::array<std::uint32_t, 9> digits{};
    // Digits come out lowest first and are stored from the back, so the time decides the leading
    // characters. Nine digits are enough because 20,992 to the ninth power exceeds 2 to the 128th.
    for (int i = 8; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(n % 0x5200);
        n /= 0x5200;
    }
    std::string out;
    out.reserve(27);
    for (std::uint32_t d : digits) {
        // The largest digit, 0x51FF, gives U+9FFF, so the three-byte form always fits. UTF-8 bytes
        // sort like their code points, so comparing identifiers bytewise keeps the order of time;
        // within one millisecond the order is random.
        std::uint32_t cp = 0x4E00 + d;  // three UTF-8 bytes
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string cjk_ulid() {
    // libsodium must be initialised before its random bytes are drawn; the static runs this once,
    // even when first calls come from several threads.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::uint64_t t = current_timestamp();
    unsigned char random[10];
    randombytes_buf(random, sizeof random);
    return cjk_ulid_from(t, random);
}

std::vector<std::string> extract_tag(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t begin = text.find(open, pos);
        if (begin == std::string_view::npos) break;
        // The search starts behind the opening tag and takes the nearest closing tag, so nesting
        // is not followed: "<a><a>x</a></a>" gives the single block "<a><a>x</a>". An opening tag
        // that is never closed ends the scan.
        std::size_t end = text.find(close, begin + open.size());
        if (end == std::string_view::npos) break;
        end += close.size();
        out.emplace_back(text.substr(begin, end - begin));
        pos = end;
    }
    return out;
}

bool is_binary_file_path(std::string_view path) {
    static constexpr std::string_view extensions[] = {
        ".exe", ".dll", ".so",  ".dylib", ".bin", ".o",   ".obj", ".class", ".zip", ".tar", ".gz",  ".7z",    ".rar",
        ".jpg", ".jpeg", ".png", ".gif",  ".bmp", ".mp3", ".mp4", ".avi",   ".mov", ".db",  ".sqlite", ".dat"};
    std::string lower(path);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(extensions), std::end(extensions),
                       [&](std::string_view ext) { return std::string_view(lower).ends_with(ext); });
}

namespace {

// The code point starting at `i`, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto step = base::utf8::step(s, i);
    return {step.code_point, step.length};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point ending just before `end`, and its length.
std::pair<char32_t, std::size_t> decode_before(std::string_view s, std::size_t end) {
    // Needs an end above 0. It goes back over at most three continuation bytes, as a UTF-8
    // character has no more than four bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(s[start])) --start;
    auto [c, n] = decode_at(s, start);
    // A character that does not stop exactly at the end means the last byte is malformed, such as
    // a stray 0x80 after "a"; it then counts as one byte on its own.
    if (start + n != end) return {base::utf8::replacement, 1};
    return {c, n};
}

}  // namespace

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string_view trimmed_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string trim_unicode_space(std::string_view text) { return std::string(trimmed_unicode_space(text)); }

std::string_view trimmed_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decode_at(text, begin);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    // Stopping at begin leaves an empty view for text that is all white space, and keeps
    // decode_before from being called with an end of 0.
    while (end > begin) {
        auto [c, n] = decode_before(text, end);
        if (!is_unicode_space(c)) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string debug_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace corvo::util
