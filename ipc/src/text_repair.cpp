#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/encoding.hpp"
#include "corvo/base/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace zuka::ipc {
namespace {

using corvo::json::ParseError;
using corvo::json::ParseFault;

// The value of each byte as a hex digit, or 0xFF.
constexpr auto hex_digits = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& d : t) d = 0xFF;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}();

inline bool hex4(std::string_view t, std::size_t at, unsigned& value) {
    if (at + 4 > t.size()) return false;
    unsigned v = 0, bad = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const unsigned d = hex_digits[static_cast<unsigned char>(t[i])];
        bad |= d;
        v = (v << 4) | (d & 0xF);
    }
    if (bad & 0xF0) return false;
    value = v;
    return true;
}

std::expected<boost::json::value, ParseError> parse_with_repair(std::string_view input, bool bytes_form,
                                                               const boost::json::storage_ptr& storage) {
    auto first = corvo::json::parse_first_value(input, max_message_depth, storage);
    if (first) return first;
    std::string working = bytes_form ? corvo::json::utf8_lossy(input) : std::string(input);
    if (first.error().fault != ParseFault::surrogate) {
        // Invalid UTF-8 stops our parser before it meets a broken escape further on; look at the
        // decoded text to see whether the message also has a surrogate fault.
        if (!bytes_form || working == input) return first;
        auto decoded = corvo::json::parse_first_value(working, max_message_depth, storage);
        if (decoded || decoded.error().fault != ParseFault::surrogate) return first;
        first = std::move(decoded);
    }
    CORVO_LOG_WARN("[zuka_ipc] JSON parse error: {}, attempting to sanitize. Input (truncated): {}...",
                   first.error().message, corvo::base::redact_secrets(corvo::base::utf8::first_chars(working, 200)));
    std::string repaired = repair_surrogate_escapes(working);
    CORVO_LOG_INFO("[zuka_ipc] Sanitization complete. Original len: {}, New len: {}", working.size(),
                   repaired.size());
    auto second = corvo::json::parse_first_value(repaired, max_message_depth, storage);
    if (second) return second;
    // The dump must not carry credentials: encode the input with its secret values masked.
    CORVO_LOG_ERROR("[zuka_ipc] Sanitization FAILED. FULL INPUT BASE64: {}",
                    corvo::base::base64_encode(corvo::base::redact_secrets(input)));
    return second;
}

}  // namespace

namespace {

// The next quote or backslash from `i`, looked for eight bytes at a time; its size when none.
std::size_t next_quote_or_backslash(std::string_view t, std::size_t i) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::size_t n = t.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, t.data() + i, 8);
        const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
        if ((((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) break;
    }
    for (; i < n; ++i)
        if (t[i] == '"' || t[i] == '\\') return i;
    return n;
}

// Whether the text holds a lone or cut surrogate escape. A backslash and the character after it
// are a pair wherever they stand: in valid JSON a backslash only occurs inside strings, so this
// reading agrees with the one that follows the strings; where a backslash stands outside a string
// the text fails to parse at that place either way.
bool has_broken_surrogate(std::string_view t) {
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    const char* p = begin;
    while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p))))) {
        const std::size_t i = static_cast<std::size_t>(p - begin);
        unsigned u = 0;
        if (i + 1 < t.size() && t[i + 1] == 'u' && hex4(t, i + 2, u)) {
            if (u < 0xD800 || u > 0xDFFF) {
                p += 6;
                continue;
            }
            unsigned low = 0;
            if (u >= 0xDC00 || !(i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' && hex4(t, i + 8, low) &&
                                 low >= 0xDC00 && low <= 0xDFFF))
                return true;
            p += 12;
        } else {
            p += std::min<std::size_t>(2, t.size() - i);
        }
    }
    return false;
}

// One pass over the text: inside a string a backslash and the character after it are taken as a
// pair, so whether a quote or a \u after a run of backslashes is escaped needs no counting back.
std::string repair_in_strings(std::string_view t) {
    static constexpr std::string_view replacement = "\\uFFFD";
    std::string out;
    out.reserve(t.size());
    const std::size_t n = t.size();
    bool in_string = false;
    std::size_t i = 0;
    while (i < n) {
        std::size_t next = n;
        if (in_string) {
            next = next_quote_or_backslash(t, i);
        } else if (const void* q = std::memchr(t.data() + i, '"', n - i)) {
            next = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
        }
        out.append(t.substr(i, next - i));
        i = next;
        if (i == n) break;
        if (t[i] == '"') {
            in_string = !in_string;
            out += '"';
            ++i;
            continue;
        }
        unsigned u = 0;
        if (i + 6 <= n && t[i + 1] == 'u' && hex4(t, i + 2, u)) {
            if (u >= 0xD800 && u <= 0xDBFF) {
                unsigned low = 0;
                if (i + 12 <= n && t[i + 6] == '\\' && t[i + 7] == 'u' && hex4(t, i + 8, low) && low >= 0xDC00 &&
                    low <= 0xDFFF) {
                    out.append(t.substr(i, 12));
                    i += 12;
                } else {
                    out += replacement;
                    i += 6;
                }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                out += replacement;
                i += 6;
            } else {
                out.append(t.substr(i, 6));
                i += 6;
            }
            continue;
        }
        std::size_t len = std::min<std::size_t>(2, n - i);
        out.append(t.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

// Most texts hold no broken escape: one scan over their backslashes finds that, and the text is
// taken as it is.
std::optional<std::string> repaired_surrogate_escapes(std::string_view t) {
    if (!has_broken_surrogate(t)) return std::nullopt;
    return repair_in_strings(t);
}

std::string repair_surrogate_escapes(std::string_view t) {
    auto repaired = repaired_surrogate_escapes(t);
    return repaired ? std::move(*repaired) : std::string(t);
}

std::expected<boost::json::value, ParseError> parse_json_with_repair_bytes(std::string_view bytes) {
    return parse_with_repair(bytes, true, {});
}

std::expected<boost::json::value, ParseError> parse_json_with_repair_bytes(std::string_view bytes,
                                                                           const boost::json::storage_ptr& storage) {
    return parse_with_repair(bytes, true, storage);
}

std::expected<boost::json::value, ParseError> parse_json_with_repair_text(std::string_view text) {
    return parse_with_repair(text, false, {});
}

}  // namespace zuka::ipc
