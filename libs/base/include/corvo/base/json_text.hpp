#pragma once
// JSON text in and out. Objects keep their members in the order read or inserted and are
// written compactly in that order.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::json {

namespace bj = boost::json;

enum class ParseFault {
    syntax,     // any other fault of the text
    surrogate,  // a broken UTF-16 surrogate escape inside a string
    too_deep,   // nesting beyond the limit
    trailing,   // something other than white space after the value (strict parse only)
    empty,      // no value at all
};

struct ParseError {
    ParseFault fault = ParseFault::syntax;
    std::string message;  // the reason and where: "trailing characters at offset 12"
    std::string reason;   // the reason alone
    std::size_t offset = 0;
};

// A repeated key inside one object, found by the strict parser. `path` is the JSON pointer of
// the object that holds the key (the empty text for the top level).
struct DuplicateKey {
    std::string path;
    std::string key;
};

// An integer of the text too wide for 64 bits, which the value holds only as a double: the JSON
// pointer of the number and its text as written.
struct WideInteger {
    std::string path;
    std::string text;
};

struct StrictParse {
    bj::value value;
    std::vector<DuplicateKey> duplicates;
    std::vector<WideInteger> wide_integers;
};

inline constexpr std::size_t default_max_depth = 1024;

// Parses the first complete value of the text; whatever follows it is ignored.
std::expected<bj::value, ParseError> parse_first_value(std::string_view text,
                                                       std::size_t max_depth = default_max_depth);
// The same, with the value's memory taken from `storage`.
std::expected<bj::value, ParseError> parse_first_value(std::string_view text, std::size_t max_depth,
                                                       bj::storage_ptr storage);

// Parses exactly one value followed only by white space, and reports repeated keys (the value
// keeps the later occurrence at the place of the first).
std::expected<StrictParse, ParseError> parse_strict(std::string_view text, std::size_t max_depth);
// The same, with the value's memory taken from `storage` (a pool for one document, say).
std::expected<StrictParse, ParseError> parse_strict(std::string_view text, std::size_t max_depth,
                                                    bj::storage_ptr storage);

// A value the text writers below write as the integer `digits` (a minus sign or none, then
// decimal digits): for integers wider than a JSON value holds exactly. Any other text is written
// as the value it is held in.
bj::value wide_integer_value(std::string_view digits);
// The digits a value made by wide_integer_value stands for; nothing for any other value.
std::optional<std::string_view> wide_integer_digits(const bj::value& value);

// Compact JSON text: no white space, members in stored order, shortest round-trip numbers.
std::string to_text(const bj::value& value);
void append_text(std::string& out, const bj::value& value);
// The same compact text, with the value of every non-null member whose key `hide` names written as
// the string `mask`, at any depth.
void append_text_masked(std::string& out, const bj::value& value, bool (*hide)(std::string_view key),
                        std::string_view mask);
void append_quoted(std::string& out, std::string_view text);

// Text forms of a few JSON-less values used in logs.
std::string debug_quoted(std::string_view text);      // "text" with quotes and controls escaped
std::string byte_list(std::span<const std::byte> bytes);  // [1, 2, 3]

// UTF-8 helpers.
bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view bytes);  // invalid sequences become U+FFFD

}  // namespace corvo::json
