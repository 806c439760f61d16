#pragma once
// Small text and time helpers shared by many areas.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::util {

// The bytes of `text` between the byte offsets `start` and `end`, moved onto character boundaries:
// a start inside a character moves forward to the next one, an end inside a character keeps that
// whole character.
std::string substring_by_chars(std::string_view text, std::size_t start, std::size_t end);

// Milliseconds since the Unix epoch. A clock before the epoch is a defect: throws
// std::logic_error "Time went backwards".
std::uint64_t current_timestamp();
// Seconds since the Unix epoch (negative before it).
std::int64_t unix_seconds_now();

// A time-ordered identifier of 9 CJK characters (U+4E00 to U+9FFF): 48 bits of milliseconds and
// 80 random bits written in base 20,992. Later milliseconds sort after earlier ones.
std::string cjk_ulid();
// The same from a given time and 10 random bytes.
std::string cjk_ulid_from(std::uint64_t millis, const unsigned char (&random)[10]);

// Every block "<tag>...</tag>" of the text, tags included, in order; each ends at the first closing
// tag after its opening tag. `tag` is a fixed name of letters, digits, "_" or "-".
std::vector<std::string> extract_tag(std::string_view text, std::string_view tag);

// Whether the path ends with a binary file extension (".exe", ".png", ".gz", ...), in any case.
bool is_binary_file_path(std::string_view path);

// The six ASCII white space bytes (space, \t, \n, \v, \f, \r).
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Without ASCII white space at either end.
std::string_view trimmed_ascii_space(std::string_view text);

// Without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);
std::string_view trimmed_unicode_space(std::string_view text);

// The text in debug form, as the services' own logs print it: quoted, with `"`, `\`, \n, \r and
// \t escaped and other control bytes as \u{hex}.
std::string debug_string(std::string_view text);

}  // namespace corvo::util
