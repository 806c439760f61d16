#pragma once
// The language of a file from the text after the last dot of its path.

#include <string_view>

namespace corvo::apply {

// The language name, or "" when no key matches (keys are case-sensitive).
std::string_view language_from_extension(std::string_view path);

}  // namespace corvo::apply
