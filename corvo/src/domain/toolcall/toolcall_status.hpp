#pragma once
// The status of a tool result: a code with a fixed text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvo::toolcall {

enum class ToolcallStatus : std::int32_t {
    success = 0,
    partial_success = 1,
    failed = 2,
    skipped = 3,
    running = 4,
    no_need_execute = 5,
};

std::string_view toolcall_status_text(ToolcallStatus status);
std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code);

}  // namespace corvo::toolcall
