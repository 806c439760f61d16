#pragma once
// The secret values the process holds (those it took from the environment, credentials it
// decrypted), so that text from outside the process, such as a tool's result, can be masked for
// every one of them before it is shown, sent or stored.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::base {

// Values shorter than this are not held: they would match ordinary text.
inline constexpr std::size_t min_held_secret_bytes = 8;

// Keeps `value` among the held secrets (once; a short one is ignored).
void hold_secret(std::string_view value);

// The text with every occurrence of a held secret replaced by json::secret_mask.
std::string mask_held_secrets(std::string_view text);
// Every string (keys too) of the value, masked the same way, in place.
void mask_held_secrets_in(boost::json::value& value);

}  // namespace corvo::base
