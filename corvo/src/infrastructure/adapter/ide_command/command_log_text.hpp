#pragma once
// Command arguments and replies as they may appear in a log line or an error text: the values of
// secret members masked at any depth, also inside strings that hold JSON text themselves (the
// arguments and the payload of a command travel that way), and long texts cut.

#include "corvo/base/log.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::ide_command {

std::string loggable_json(const boost::json::value& value, std::size_t max_bytes = base::log_text_limit);

// Text that is not JSON is masked as far as its shape allows and cut the same way.
std::string loggable_json_text(std::string_view text, std::size_t max_bytes = base::log_text_limit);

}  // namespace corvo::ide_command
