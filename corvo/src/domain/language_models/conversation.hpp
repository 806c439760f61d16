#pragma once
// The framework's conversation in the chat-completions form both clients send, and the tool calls
// of an answer back in the framework's form.

#include "domain/language_models/wire_records.hpp"
#include "framework/llm/llm.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::language_models {

// A message's content items joined with nothing between them: a text gives its text, an image its URL.
std::string content_text(const std::vector<framework::ContentPart>& parts);

// One request message per framework message, in order. An assistant message's tool-call list is
// written when it has calls, or with `keep_empty_tool_calls` whenever it is present.
std::vector<OpenRouterMessage> wire_messages(framework::llm::Messages messages, bool keep_empty_tool_calls);

framework::llm::LLMUsage usage_of(const Usage& usage);

// The answer's tool calls with their positions as index; arguments text that is not JSON gives null.
std::vector<framework::ToolCall> framework_tool_calls(const std::vector<ToolCalls>& calls);

}  // namespace corvo::language_models
