#pragma once
// The status of a tool call and of its result: a code with a fixed text.

#include "framework/tool/toolcall_result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvo::toolcall {

using framework::tool::ToolcallStatus;
using framework::tool::toolcall_status_text;
std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code);

// Exact match with one of the six texts; any other text is `running`.
ToolcallStatus toolcall_status_from_text(std::string_view text);

}  // namespace corvo::toolcall
