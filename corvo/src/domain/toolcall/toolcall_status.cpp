/*
 * Turns a status code or a status text into a `ToolcallStatus`; an unknown code is reported as
 * empty, while an unknown text is not reported.
 */
#include "domain/toolcall/toolcall_status.hpp"

namespace corvo::toolcall {

std::optional<ToolcallStatus> toolcall_status_from_code(std::int32_t code) {
    // The cast checks nothing, so this test has to match the enum's range: 5 passes, while 6 and
    // -1 give nullopt.
    if (code < 0 || code > 5) return std::nullopt;
    return static_cast<ToolcallStatus>(code);
}

ToolcallStatus toolcall_status_from_text(std::string_view text) {
    if (text == "running") return ToolcallStatus::running;
    if (text == "success") return ToolcallStatus::success;
    if (text == "partial_success") return ToolcallStatus::partial_success;
    if (text == "failed") return ToolcallStatus::failed;
    if (text == "skipped") return ToolcallStatus::skipped;
    if (text == "no_need_execute") return ToolcallStatus::no_need_execute;
    return ToolcallStatus::running;
}

}  // namespace corvo::toolcall
