#pragma once
// The record of one tool call of a turn while it runs and after it ends; its parameters and result
// are kept as JSON text and read back by the two format operations, which never fail.

#include "domain/toolcall/toolcall_status.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::toolcall {

using ToolcallResult = framework::tool::JsonToolcallResult;

struct ToolcallEntity {
    std::string id;
    std::string name;
    ToolcallStatus status = ToolcallStatus::running;
    std::string params;
    std::string result;
    boost::json::value display_params;
    boost::json::value display_result;
    std::string context_text;  // the user's name of the request
    std::string caller_text;
    std::uint64_t counter = 0;
};

// A result with the given status, an empty message and null data unless given; no images,
// truncation flag, render or interrupt.
ToolcallResult make_toolcall_result(ToolcallStatus status, std::optional<std::string> error_message = std::nullopt,
                                    std::optional<boost::json::value> data = std::nullopt);

// The result every new entity shows: running, no message, null data.
ToolcallResult default_toolcall_result();

// Without an id, a new ObjectId (24 lowercase hexadecimal digits).
ToolcallEntity new_toolcall_entity(std::optional<std::string> id, std::string name, ToolcallStatus status,
                                   std::string params, std::string result, std::string context_text,
                                   std::string caller_text);

// The stored result text read back; the default result when it does not parse (logged).
ToolcallResult format_toolcall_result(std::string_view text);
// The stored params text read back; null when it does not parse (logged).
boost::json::value format_toolcall_params(std::string_view text);

// Compact JSON text of a value.
std::string compact_json(const boost::json::value& value);

}  // namespace corvo::toolcall
