#pragma once
// The status of a tool result: a code with a fixed text.

#include "framework/tool/toolcall_result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvo::toolcall {

using framework::tool::ToolcallStatus;
using framework::tool::toolcall_status_text;
std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code);

}  // namespace corvo::toolcall
