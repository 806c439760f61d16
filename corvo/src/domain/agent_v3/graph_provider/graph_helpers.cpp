/*
 * Puts the detail of a failed tool call between status and result tags and makes it the content of
 * a tool message that carries the call it answers. The forms with a trailing text build on the
 * shorter one, so both share the same tagged part.
 */
#include "domain/agent_v3/graph_provider/graph_helpers.hpp"

namespace corvo::agent_v3::graph_provider {

std::string failed_tool_call_text(std::string_view detail) {
    std::string out = "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n";
    out += detail;
    out += "\n</toolcall_result>";
    return out;
}

// The trailing text lands after the closing tag, outside the result: detail "x" and trailing "y"
// end in "x\n</toolcall_result>\ny".
std::string failed_tool_call_text(std::string_view detail, std::string_view trailing) {
    std::string out = failed_tool_call_text(detail);
    out += "\n";
    out += trailing;
    return out;
}

framework::Message failed_tool_call_message(framework::ToolCall call, std::string_view detail) {
    return framework::Message(framework::ToolMessage{std::move(call), boost::json::value(failed_tool_call_text(detail))});
}

framework::Message failed_tool_call_message(framework::ToolCall call, std::string_view detail,
                                            std::string_view trailing) {
    return framework::Message(
        framework::ToolMessage{std::move(call), boost::json::value(failed_tool_call_text(detail, trailing))});
}

}  // namespace corvo::agent_v3::graph_provider
