#pragma once
// The prompt of a compaction by the model: the compaction instructions, the newest accumulated
// summary, the newest history that fits the budget and the closing user input.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/stores/history_v2/history_v2_entity.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

struct CompactPromptEntry {
    std::string system;
    std::string user_input;  // template with the one variable "additional_instructions"
};
// The built-in entry of the builder configuration (the vond builders) or the coder one (all others).
CompactPromptEntry builtin_compact_prompt(agent_v3::AgentType agent_type);
// The model's own entry of that configuration from the catalogue (for a model that is not preset,
// the placeholder model's when it has none); the built-in entry when the catalogue has neither.
// The caller holds the manager's read lock.
CompactPromptEntry compact_prompt_for_model(const model::ModelManager& manager, const chat::AgentContext& context,
                                            const model::CustomModel& model, agent_v3::AgentType agent_type);

// The client loop's count: the bytes of all text parts divided by 3.3, rounded up.
std::int64_t message_token_count(const LLMRawChatMessage& message);

// SingleChat when the model only takes single chat, else FunctionCall or Raw.
HistoryV2MessagesMode compaction_render_mode(const model::CustomModel& model, bool native_function_call);

std::expected<std::vector<LLMRawChatMessage>, task::TaskExecError> build_compress_prompt(
    const std::optional<std::string>& additional_instructions, std::optional<std::uint32_t> token_limit,
    const std::vector<HistoryV2Entity>& records, const CompactPromptEntry& entry, const model::CustomModel& model,
    HistoryV2MessagesMode mode);

}  // namespace corvo::history_v2
