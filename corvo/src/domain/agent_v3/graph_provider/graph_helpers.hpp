#pragma once
// What the v3 agent graph's nodes share: the answer the model sees for a failed tool call.

#include "framework/message.hpp"

#include <string>
#include <string_view>

namespace corvo::agent_v3::graph_provider {

// "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n" + detail + "\n</toolcall_result>".
std::string failed_tool_call_text(std::string_view detail);
// The same followed by "\n" and the trailing text.
std::string failed_tool_call_text(std::string_view detail, std::string_view trailing);

// The tool message answering `call` with that text.
framework::Message failed_tool_call_message(framework::ToolCall call, std::string_view detail);
framework::Message failed_tool_call_message(framework::ToolCall call, std::string_view detail,
                                            std::string_view trailing);

}  // namespace corvo::agent_v3::graph_provider
