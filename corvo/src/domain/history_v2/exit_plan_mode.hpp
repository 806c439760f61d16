#pragma once
// Before a turn is stored: the answer to an ExitPlanMode call carries the plan file's text in the
// call's arguments, so the stored history holds the plan itself rather than a file name.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace corvo::plan {
class PlanFileRegistry;
}

namespace corvo::history_v2 {

// Reads a file through the IDE; fails with a displayable text.
using PlanFileReader = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    const chat::AgentContext& context, std::string path)>;
boost::asio::awaitable<std::expected<std::string, std::string>> read_plan_file_from_ide(
    chat::AgentContext context, std::string path);

// When the first message is an assistant message with tool calls, the first ExitPlanMode result
// after it whose session has a recorded plan file gets the file's text under "plan" in the
// arguments of the call it answers, and the recorded path is removed. Never fails: a missing path
// or a failed read leaves the messages as they are.
boost::asio::awaitable<void> substitute_exit_plan_mode_plan(chat::AgentContext context,
                                                            std::vector<LLMRawChatMessage>& messages,
                                                            plan::PlanFileRegistry& plan_files,
                                                            PlanFileReader read_file);

}  // namespace corvo::history_v2
