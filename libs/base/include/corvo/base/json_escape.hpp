#pragma once
// The inside of a quoted JSON string, as `append_quoted` writes it between its quotes. Each byte is
// escaped on its own, so the escaped form of a text followed by more is the escaped form of the
// text followed by the escaped form of the more: a growing text can be escaped by its tail.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::json {

void append_escaped(std::string& out, std::string_view text);

// Where the next byte that needs an escape (a quote, a backslash or a control character) stands in
// `text` from `at` on; the text's size when none does.
std::size_t next_to_escape(std::string_view text, std::size_t at);

}  // namespace corvo::json
