#pragma once

#include <cstddef>
#include <cstdint>

namespace pivlog {

// Masks token-like substrings of the text in place with "*"; the length never changes.
void remove_sensitive_log(std::uint8_t* text, std::size_t length);

}  // namespace pivlog
