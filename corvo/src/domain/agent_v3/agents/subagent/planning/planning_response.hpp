#pragma once
// The processed answer of one model call of a planning step, and how the step's input was
// compacted.

#include "domain/records/chat/chat_message_records.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::agents::subagent::planning {

struct PlanningResponse {
    std::string generation;
    std::string reasoning_content;
    std::optional<std::vector<framework::ToolCall>> tool_calls;
    std::optional<framework::ExtraInfo> extra;
    std::optional<framework::core::LLMError> llm_error;
    std::optional<chat::TokenUsage> usage;
};

// A compaction turn (the first three) or an ordinary one.
enum class CompactionKind : std::uint8_t { Manual = 0, AutoVisible = 1, AutoHidden = 2, NotCompacted = 3 };

}  // namespace corvo::agent_v3::agents::subagent::planning
