/*
 * Counts and cuts UTF-8 text by looking only for bytes that start a character.
 */
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/utf8.hpp"

namespace corvo::util {

using base::utf8::is_continuation;

std::size_t count_chars(std::string_view text) {
    std::size_t chars = 0;
    for (char c : text)
        if (!is_continuation(c)) ++chars;
    return chars;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        // Cutting at the start of the next character keeps the last one whole: "éa" with n = 1
        // gives the two bytes of "é".
        if (chars == n) return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string truncate_chars_with_ellipsis(std::string_view text) {
    constexpr std::size_t limit = 50;
    auto head = truncate_chars(text, limit);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "\u2026";
}

}  // namespace corvo::util
