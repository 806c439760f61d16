#include "domain/memory/core_memory/tag_scanner.hpp"

#include "domain/memory/core_memory/core_memory_records.hpp"

#include <cstring>

namespace corvo::memory {

namespace {

enum class State { outside, after_open, name, before_attr, attr_name, after_attr, before_value, quoted, unquoted, after_value, before_close };

// One code point of UTF-8 (an invalid byte stands for itself).
char32_t decode(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return c;
}

bool is_space(char32_t c) { return is_unicode_space(c); }
// Beyond ASCII every letter-like code point counts; white space never does.
bool is_alpha(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !is_space(c);
}
bool is_alnum(char32_t c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

void take(std::string& value, std::vector<std::string>& ids) {
    if (value.empty()) return;
    for (auto& piece : parse_keyword_list(value)) ids.push_back(std::move(piece));
    value.clear();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> scan_core_memory_tags(std::string_view text) {
    std::vector<std::string> ids;
    std::string name, value;
    char32_t quote = 0;
    std::size_t quote_at = 0;
    State st = State::outside;
    std::size_t i = 0;
    while (i < text.size()) {
        if (st == State::outside) {
            const void* lt = std::memchr(text.data() + i, '<', text.size() - i);
            if (!lt) break;
            i = static_cast<std::size_t>(static_cast<const char*>(lt) - text.data()) + 1;
            name.clear();
            value.clear();
            st = State::after_open;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = decode(text, i);
        auto append = [&](std::string& s) { s.append(text.substr(at, i - at)); };
        switch (st) {
            case State::outside: break;
            case State::after_open:
                if (is_alpha(c)) append(name), st = State::name;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::name:
                if (is_alnum(c)) append(name);
                else if (is_space(c)) st = name == "mccoremem" ? State::before_attr : State::outside;
                else st = State::outside;
                break;
            case State::before_attr:
                if (is_alpha(c)) name.clear(), append(name), st = State::attr_name;
                else if (c == '/') st = State::before_close;
                else if (!is_space(c)) st = State::outside;
                break;
            case State::attr_name:
                if (is_alnum(c)) append(name);
                else if (c == '=') st = name == "id" ? State::before_value : State::outside;
                else if (is_space(c)) st = name == "id" ? State::after_attr : State::outside;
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
                else if (!is_space(c)) value.clear(), append(value), st = State::unquoted;
                break;
            case State::quoted:
                if (c == quote) st = State::after_value;
                else append(value);
                break;
            case State::unquoted:
                if (is_space(c)) take(value, ids), st = State::after_value;
                else if (c == '/') take(value, ids), st = State::before_close;
                else if (c == '>') take(value, ids), st = State::outside;
                else append(value);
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
