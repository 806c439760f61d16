#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::host {

// The most a file the host reads may hold (its options' files, the workspace's files): the
// library's own bound on a file it reads for the IDE.
inline constexpr std::uint64_t max_read_file_bytes = 256ull << 20;

// Reads a whole regular file of at most max_read_file_bytes; the error is the system's reason ("No
// such file or directory", "File too large"), or "not a regular file" for a FIFO or a device, which
// is never waited on.
std::expected<std::string, std::string> read_file(const std::string& path);

// Parses JSON text, the value's memory taken from `storage`; the error is the parser's message with
// the position of the fault.
std::expected<boost::json::value, std::string> parse_json(std::string_view text, boost::json::storage_ptr storage = {});

// The options the library reads a message of the IDE connection with (as deep as it allows).
boost::json::parse_options message_parse_options();

// Parses one message of the IDE connection the way the library reads it: the first JSON value of
// the text, with broken UTF-16 surrogate escapes repaired (such a line is answered). The error is
// the parser's message.
std::expected<boost::json::value, std::string> parse_message(std::string_view text);
// The same, with the value's memory taken from `storage` (a line that needs its repair is parsed
// into the default memory).
std::expected<boost::json::value, std::string> parse_message(std::string_view text, boost::json::storage_ptr storage);

// Reads and parses a file that must hold one JSON object.
std::expected<boost::json::object, std::string> read_json_object_file(const std::string& path);

}  // namespace corvo::host
