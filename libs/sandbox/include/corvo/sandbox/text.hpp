#pragma once

#include "corvo/base/json_text.hpp"

#include <string>
#include <string_view>

namespace corvo::sandbox {

// Quoted debug form of a text: quote, backslash, NUL, tab, CR and LF as escapes,
// other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

// The one UTF-8 check and lossy decoding of the code base.
using corvo::json::is_valid_utf8;
using corvo::json::utf8_lossy;

std::string to_lower_ascii(std::string_view text);

// "<message> (os error <n>)"
std::string os_error_text(int err);

}  // namespace corvo::sandbox
