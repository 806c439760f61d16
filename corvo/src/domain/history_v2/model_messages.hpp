#pragma once
// The model messages of a history record in the form a model is called in (native tool calls, tool
// calls as JSON text, or plain sentences), and the folding of the user's appended input into the
// preceding tool results.

#include "domain/stores/history_v2/history_v2_entity.hpp"
#include "domain/history_v2/raw_llm_response.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

// The display name of the agent definition of a kind, or nothing when none is registered.
using AgentNameLookup = std::function<std::optional<std::string>(agent_v3::AgentType)>;

// `mark_invoked_by` tags assistant steps with the agent that produced them ("Builder" when the
// record has no kind or no definition matches). Tags and cleared tool results apply to the
// FunctionCall form only.
std::vector<LLMRawChatMessage> to_model_messages(HistoryV2MessagesMode target_mode, HistoryV2Entity record,
                                                 bool mark_invoked_by, const AgentNameLookup& agent_names = {});

std::expected<RawLLMResponse, std::string> parse_raw_llm_response(std::string_view text);

// Appended text lands in the preceding record's first tool result; appended images (and appends
// after a record without a tool result) follow as user records of their own.
std::vector<HistoryV2Entity> user_append_process(std::vector<HistoryV2Entity> records);

}  // namespace corvo::history_v2
