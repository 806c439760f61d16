#pragma once
// The one local estimate of model tokens: no tokenizer runs anywhere, every budget is counted with
// these integer weights.

#include <cstdint>
#include <string_view>

namespace corvo::history_v2 {

// Per code point 10 above U+007F, 2 for tab, line feed, form feed, carriage return and space, 3 for
// any other; the sum divided by 10 rounded up, plus 8 (so the empty text costs 8).
std::int32_t estimate_text_tokens(std::string_view text);

}  // namespace corvo::history_v2
