#pragma once
// Cutting texts to a number of characters (Unicode scalar values, never bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::util {

// The number of characters of UTF-8 text: its bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text);

// The first `n` characters of `text` (a view into it), or the whole text when it has no more.
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The whole text when it has at most 50 characters, else its first 50 characters and "…".
std::string truncate_chars_with_ellipsis(std::string_view text);

}  // namespace corvo::util
