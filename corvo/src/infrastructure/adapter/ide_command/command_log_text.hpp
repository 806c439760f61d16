#pragma once
// Command arguments and replies as they may appear in a log line or an error text: the values of
// secret members masked at any depth, also inside strings that hold JSON text themselves (the
// arguments and the payload of a command travel that way), and long texts cut.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::ide_command {

inline constexpr std::size_t log_text_limit = 2048;

std::string loggable_json(const boost::json::value& value, std::size_t max_bytes = log_text_limit);

// Text that is not JSON is masked as far as its shape allows and cut the same way.
std::string loggable_json_text(std::string_view text, std::size_t max_bytes = log_text_limit);

// `text` itself when it fits; else its first `max_bytes` bytes (never splitting a UTF-8 sequence)
// followed by "...(N bytes)" with the whole size.
std::string cut_text(std::string text, std::size_t max_bytes);

}  // namespace corvo::ide_command
