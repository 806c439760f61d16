#include "domain/agent_v3/agents/subagent/planning/compaction/compaction_types.hpp"

#include <array>
#include <utility>

namespace corvo::agent_v3::subagent::planning {

namespace {
constexpr std::array<std::pair<std::string_view, CompactionStrategy>, 4> strategy_texts{{
    {"compact_with_separate_model", CompactionStrategy::compact_with_separate_model},
    {"micro_compact_only", CompactionStrategy::micro_compact_only},
    {"compact_with_chat_model_and_chat_prompt", CompactionStrategy::compact_with_chat_model_and_chat_prompt},
    {"compact_with_chat_model", CompactionStrategy::compact_with_chat_model},
}};
}  // namespace

CompactionStrategy parse_compaction_strategy(std::string_view text) {
    for (const auto& [name, strategy] : strategy_texts)
        if (name == text) return strategy;
    return CompactionStrategy::compact_with_chat_model;
}

std::string_view compaction_strategy_text(CompactionStrategy strategy) {
    for (const auto& [name, value] : strategy_texts)
        if (value == strategy) return name;
    return "compact_with_chat_model";
}

bool summarises_with_chat_model(CompactionStrategy strategy) {
    return strategy != CompactionStrategy::compact_with_separate_model;
}

}  // namespace corvo::agent_v3::subagent::planning
