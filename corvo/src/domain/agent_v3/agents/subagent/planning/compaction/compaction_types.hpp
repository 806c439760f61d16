#pragma once
// How and whether a planning step compacts the conversation of its agent run.

#include "framework/agent/history_provider.hpp"

#include <cstdint>
#include <string_view>

namespace corvo::agent_v3::subagent::planning {

enum class CompactionStrategy : std::uint8_t {
    compact_with_separate_model = 0,
    micro_compact_only = 1,
    compact_with_chat_model_and_chat_prompt = 2,
    compact_with_chat_model = 3,
};

// The exact text of one of the four strategies; any other text is compact_with_chat_model.
CompactionStrategy parse_compaction_strategy(std::string_view text);
std::string_view compaction_strategy_text(CompactionStrategy strategy);
// Whether the history provider summarises with the chat model: every strategy but the separate model.
bool summarises_with_chat_model(CompactionStrategy strategy);

// What kind of compaction a turn is.
enum class CompactionKind : std::uint8_t {
    Manual = 0,
    AutoVisible = 1,
    AutoHidden = 2,
    NotCompacted = 3,
};

using CompactDecision = framework::agent::CompactDecision;

}  // namespace corvo::agent_v3::subagent::planning
