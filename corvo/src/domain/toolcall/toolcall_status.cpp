#include "domain/toolcall/toolcall_status.hpp"

namespace corvo::toolcall {

std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code) {
    if (code < 0 || code > 5) return std::nullopt;
    return static_cast<ToolcallStatus>(code);
}

}  // namespace corvo::toolcall
