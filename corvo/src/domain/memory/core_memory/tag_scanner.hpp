#pragma once
// The citation tags the model writes for the core memories it relied on:
// <mccoremem id="a|b"/>, <mccoremem id='a' >, <mccoremem id=a />. Names are case-sensitive; each
// character is read once, so a "<" that abandons a tag does not start a new one.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::memory {

// The cited ids in text order (repeats kept), or "Unclosed quote in attribute value at position "
// + the byte offset of the opening quote when the text ends inside a quoted value.
std::expected<std::vector<std::string>, std::string> scan_core_memory_tags(std::string_view text);

}  // namespace corvo::memory
