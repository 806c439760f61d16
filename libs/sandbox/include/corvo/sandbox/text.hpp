#pragma once

#include <string>
#include <string_view>

namespace corvo::sandbox {

// Quoted debug form of a text: quote, backslash, NUL, tab, CR and LF as escapes,
// other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// "<message> (os error <n>)"
std::string os_error_text(int err);

}  // namespace corvo::sandbox
