#pragma once
// A tool call and its results as model-history messages, in the two conventions a model can be
// driven in: native function calling (a structured call item, results in a "tool" message) and
// text-embedded calls (the call as JSON text, results in a "user" message); and the rule by which
// a model's tool-call id is kept or replaced.

#include "domain/records/history_v2/raw_chat_message.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::run_policy {

history_v2::LLMRawChatMessage build_toolcall_assistant_message(bool native, std::string thought,
                                                               std::optional<std::string> tool_call_id, std::string name,
                                                               std::optional<boost::json::value> params,
                                                               std::optional<std::string> raw_params,
                                                               std::string invoked_by,
                                                               std::optional<history_v2::LLMRawExtraInfo> extra_info);

history_v2::LLMRawChatMessage build_toolcall_result_message(bool native, std::optional<std::string> tool_call_id,
                                                            std::optional<std::string> name,
                                                            std::vector<history_v2::LLMRawMultiContent> content);

// Compact JSON; "null" for none.
std::expected<std::string, std::string> params_to_json_text(const std::optional<boost::json::value>& params);

// Kept when 10 to 64 bytes long and of the form ^[a-z][a-zA-Z0-9_]+$; otherwise a new id.
std::string normalize_tool_call_id(std::string_view id);

// "call_" and 24 alphanumeric characters.
std::string new_tool_call_id();

}  // namespace corvo::run_policy
