#pragma once
// The history messages of an executed tool call: the assistant message that records the call and
// the message that carries its results, in the native convention (structured call, "tool" result)
// or the text-embedded one (JSON envelope in the text, "user" result).

#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/run_policy/toolcall_messages.hpp"
#include "domain/toolcall/toolcall_status.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

using history_v2::LLMRawChatMessage;
using history_v2::LLMRawExtraInfo;
using history_v2::LLMRawMultiContent;

LLMRawMultiContent text_part(std::string text);

// The model's records of one call and its result, and the tool-call id rule: the run policy's.
using run_policy::build_toolcall_assistant_message;
using run_policy::build_toolcall_result_message;
using run_policy::new_tool_call_id;
using run_policy::normalize_tool_call_id;

// One executed call with its result.
struct ExecutedToolcall {
    std::string tool_call_id;
    std::string tool_name;
    std::string plan_value_id;
    toolcall::ToolcallStatus status = toolcall::ToolcallStatus::success;
    std::string error_message;
    std::optional<std::string> formatted_result;
    boost::json::value params;
};

// The template word of a result status: "done" for success, partial success and failure.
std::string_view result_status_word(toolcall::ToolcallStatus status);

// What the call of one reply writes into the history.
struct ToolResultInput {
    bool native = false;
    std::string invoked_by;       // the current agent's name
    std::string thought;          // the call's thought (the reply text for the first native call)
    std::string tool_name;        // resolved
    boost::json::value params;
    std::optional<std::string> native_id;  // the model's id of a native call
    // The function the model called, as it was offered (an MCP tool's own for run_mcp): the
    // history keeps a native call under that name.
    std::optional<std::string> native_name;
    std::optional<LLMRawExtraInfo> extra_info;
    std::vector<ExecutedToolcall> executed;
};
struct ToolResultMessages {
    std::vector<LLMRawChatMessage> messages;
    std::optional<std::string> text;  // the finish summary, or the results' text form
};
ToolResultMessages build_tools_result_v2(ToolResultInput input);

// Caps the text parts of the result message (the second) of a "run_mcp" call at `budget`
// bytes overall (20000 when absent); a part that does not fit is cut and marked.
void truncate_mcp_result_message(std::string_view tool_name, std::vector<LLMRawChatMessage>& messages,
                                 std::optional<std::uint64_t> budget);

// Token estimate of a text: bytes / 3.3 rounded up, saturated to the signed 32-bit range.
std::int32_t estimate_text_tokens(std::size_t bytes);
std::int32_t estimate_messages_tokens(const std::vector<LLMRawChatMessage>& messages);

}  // namespace corvo::plan
