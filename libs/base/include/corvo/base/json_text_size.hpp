#pragma once
// The length of a value's compact JSON text (as `append_text` writes it), counted without writing
// the text: room for a long text can be made at its size before it is written.

#include <boost/json/value.hpp>

#include <cstddef>

namespace corvo::json {

std::size_t text_size(const boost::json::value& value);

}  // namespace corvo::json
