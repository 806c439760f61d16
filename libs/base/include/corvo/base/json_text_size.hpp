#pragma once
// The length of a value's compact JSON text (as `append_text` writes it), counted without writing
// the text: room for a long text can be made at its size before it is written.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace corvo::json {

std::size_t text_size(const boost::json::value& value);
// The length of the text as a quoted JSON string (`append_quoted`).
std::size_t quoted_size(std::string_view text);

}  // namespace corvo::json
