#pragma once
// Repair of the text a model returned where a JSON object was expected. Callers try the JSON reader
// first and call `repair_json` only when it fails.

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvo::json_repair {

struct RepairError {
    enum class Kind {
        compress,            // the accepted text could not be written back
        no_left_brace,       // the repair found nothing and the text holds no "{"
        panicked,            // an internal fault; `detail` holds its text
    };
    Kind kind = Kind::panicked;
    std::string detail;

    // "Error compressing JSON", "Error repairing JSON, src not contains left curly brace",
    // "JSON repair panicked: <detail>".
    std::string text() const;
};

// Nesting deeper than this many arrays and objects is not repaired: it fails as an internal fault
// with "nesting depth limit exceeded".
inline constexpr std::size_t max_repair_depth = 512;

// Valid JSON (any value) comes back compact with its keys in reading order. Anything else is read
// by a forgiving reader into an object, written compactly. Never throws.
std::expected<std::string, RepairError> repair_json(std::string_view text);

// The same repair, as the JSON value that `repair_json` would write.
std::expected<boost::json::value, RepairError> repair_json_value(std::string_view text);

}  // namespace corvo::json_repair
