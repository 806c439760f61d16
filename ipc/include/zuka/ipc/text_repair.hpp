#pragma once
// Parsing of IPC message text, with a repair of broken UTF-16 surrogate escapes inside strings.

#include "corvo/base/json_text.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zuka::ipc {

// Messages nest far less deeply than this; anything deeper is refused as a parse error.
inline constexpr std::size_t max_message_depth = 1024;

// Parses one message; when the parse fails on a broken surrogate escape, repairs the text and
// parses once more. The byte form decodes invalid UTF-8 as U+FFFD before repairing.
std::expected<boost::json::value, corvo::json::ParseError> parse_json_with_repair_bytes(std::string_view bytes);
// The same, with the value's memory taken from `storage`.
std::expected<boost::json::value, corvo::json::ParseError> parse_json_with_repair_bytes(
    std::string_view bytes, const boost::json::storage_ptr& storage);
std::expected<boost::json::value, corvo::json::ParseError> parse_json_with_repair_text(std::string_view text);

// Replaces each lone or cut surrogate escape inside JSON strings with the escape of U+FFFD, in
// time linear in the text. The result has the length of the text. Every JSON text that is repaired
// before parsing goes through this one function.
std::string repair_surrogate_escapes(std::string_view text);
// The same repair, without a copy of a text that needs none: empty when the text holds no broken
// surrogate escape and is to be taken as it is.
std::optional<std::string> repaired_surrogate_escapes(std::string_view text);

}  // namespace zuka::ipc
