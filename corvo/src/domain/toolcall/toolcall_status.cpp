#include "domain/toolcall/toolcall_status.hpp"

namespace corvo::toolcall {

std::string_view toolcall_status_text(ToolcallStatus status) {
    switch (status) {
        case ToolcallStatus::success: return "success";
        case ToolcallStatus::partial_success: return "partial_success";
        case ToolcallStatus::failed: return "failed";
        case ToolcallStatus::skipped: return "skipped";
        case ToolcallStatus::running: return "running";
        case ToolcallStatus::no_need_execute: return "no_need_execute";
    }
    return "failed";
}

std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code) {
    if (code < 0 || code > 5) return std::nullopt;
    return static_cast<ToolcallStatus>(code);
}

}  // namespace corvo::toolcall
