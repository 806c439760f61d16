#pragma once
// The inside of a quoted JSON string, as `append_quoted` writes it between its quotes. Each byte is
// escaped on its own, so the escaped form of a text followed by more is the escaped form of the
// text followed by the escaped form of the more: a growing text can be escaped by its tail.

#include <string>
#include <string_view>

namespace corvo::json {

void append_escaped(std::string& out, std::string_view text);

}  // namespace corvo::json
