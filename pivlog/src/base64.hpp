#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pivlog {

// Standard base64 (RFC 4648, "+" and "/", "=" padding), strictly: no line breaks or spaces,
// canonical padding and zero trailing bits. Nothing when the text is not such a form.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pivlog
