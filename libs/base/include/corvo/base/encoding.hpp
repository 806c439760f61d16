#pragma once
// Hexadecimal and base64 text forms of bytes: the one place that makes and reads them, over
// libsodium's codecs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvo::base {

std::string to_hex(std::span<const unsigned char> bytes);  // 2 lower-case digits per byte
std::string to_hex(std::string_view bytes);
// The bytes written as pairs of hex digits (either case); nothing for any other text.
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view bytes);  // standard alphabet, padded
// The bytes of a padded standard-alphabet text; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvo::base
