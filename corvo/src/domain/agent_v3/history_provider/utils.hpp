#pragma once
// Conversion between the agent's model messages and the stored history messages. A sub-agent is
// offered to the model as the tool "run_agent_<id>" but stored as the one tool "run_agent" whose
// arguments name the agent; loading turns it back.

#include "domain/records/history_v2/raw_chat_message.hpp"
#include "framework/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3 {

inline constexpr std::string_view stored_agent_tool = "run_agent";
inline constexpr std::string_view agent_tool_prefix = "run_agent_";
inline constexpr std::string_view unknown_agent_id = "unknown_agent";

// A stored call as the model sees it: "run_agent" becomes "run_agent_" + its arguments'
// "agent_id" text ("unknown_agent" without one); arguments parsed, or the raw text when they do
// not parse.
framework::ToolCall normalize_history_tool_call(const history_v2::LLMRawToolcallItem& call);

history_v2::LLMRawChatMessage to_history_message(const framework::Message& message);

// Never fails: an unknown role gives the system message "unknown role" (with a warning).
framework::Message to_model_message(const history_v2::LLMRawChatMessage& message);

// A tool result named "agent_finish" that follows an assistant message takes the name of that
// message's first call starting with "run_agent".
std::vector<framework::Message> fix_agent_finish_names(std::vector<framework::Message> messages);

// to_model_message of each, then fix_agent_finish_names.
std::vector<framework::Message> to_model_messages(const std::vector<history_v2::LLMRawChatMessage>& messages);

}  // namespace corvo::agent_v3
