#include "domain/memory/core_memory/tag_scanner.hpp"

#include "domain/memory/core_memory/core_memory_records.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/utf8.hpp"

#include <cstring>

namespace corvo::memory {

namespace {

enum class State { outside, after_open, name, before_attr, attr_name, after_attr, before_value, quoted, unquoted, after_value, before_close };

inline char32_t decode(std::string_view text, std::size_t& i) {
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
            i = static_cast<std::size_t>(static_cast<const char*>(lt) - text.data()) + 1;
            // Most "<" start no tag: an ASCII name other than one starting with "m", or no name at
            // all, ends the tag at the first character after it, which is consumed with it.
            std::size_t j = i;
            while (j < size && ascii_space(text[j])) ++j;
            if (j == size) break;
            const auto b = static_cast<unsigned char>(text[j]);
            if (b < 0x80 && b != 'm') {
                if (!ascii_alpha(b)) {
                    i = j + 1;
                    continue;
                }
                ++j;
                while (j < size && ascii_alnum(text[j])) ++j;
                if (j == size) break;
                if (static_cast<unsigned char>(text[j]) < 0x80) {
                    i = j + 1;
                    continue;
                }
            }
            value.clear();
            st = State::after_open;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = decode(text, i);
        switch (st) {
            case State::outside: break;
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
            case State::quoted:
                if (c == quote) st = State::after_value;
                else value.append(text.data() + at, i - at);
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
