#pragma once
// The model's answer of one planning step as the stream processing assembled it: what the
// planning turn judges.

#include "domain/records/chat/chat_message_records.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::subagent::planning::stream_processor {

struct PlanningResponse {
    // The answer's text; empty when the model only called tools.
    std::string generation;
    std::string reasoning_content;
    // In the model's order; absent when the model named no tool.
    std::optional<std::vector<framework::ToolCall>> tool_calls;
    // What goes into the assistant message besides the text; the model stream does not carry it
    // yet, so it stays absent.
    std::optional<framework::ExtraInfo> extra;
    // The error the model call ended with; the planning turn deals with it.
    std::optional<framework::core::LLMError> llm_error;
    std::optional<chat::TokenUsage> usage;
};

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
