#pragma once
// What the prompt rendering and the turn input of a sub-agent's planning step read of the agent
// and its run. The planning node fills it from the sub-agent context once per step.

#include "domain/agent_v3/history_provider/store.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/history_provider.hpp"
#include "framework/prompt/prompt_provider.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvo::agent_v3::subagent::planning {

using SubAgentHistoryProvider = framework::agent::HistoryProvider<HistoryRunContext>;

struct SubAgentRunView {
    // The agent definition.
    std::string agent_id;  // first part of the render cache key; the agent of history requests
    std::shared_ptr<framework::prompt::PromptProvider> prompt_provider;
    std::shared_ptr<SubAgentHistoryProvider> history_provider;  // null: no stored history
    HistoryRunContext history_run;                              // what the history provider reads of the run
    std::array<std::uint8_t, 2> prefill_gates{};
    // The names of the agent's whole tool map, in order (the step's tool map is a trimmed copy).
    std::vector<std::string> agent_tool_names;

    // The run.
    std::shared_ptr<framework::agent::RunContext> run_context;  // its run id, its root-run lookup
    std::string agent_run_id;
    std::vector<std::string> instruction;  // a sub-agent's instruction parts, one text each
    std::string run_key;                   // the key of the run's background compaction
    chat::SharedChatContextEntity chat_context;
    std::shared_ptr<const V2RunTaskConfig> run_config;

    // The process-wide model catalogue; null: no catalogue, every lookup finds nothing.
    model::SharedModelManager* model_catalogue = nullptr;
};

// The prefill byte of the agent's history requests: 4 when the first gate holds 2, else the second gate.
std::uint8_t history_prefill_byte(const std::array<std::uint8_t, 2>& gates);

// The history request of the run: no budget, the agent, the run, the agent's tool names, the
// main-run flag and the prefill byte.
framework::agent::HistoryRequest history_request(const SubAgentRunView& view, bool is_main_run);

}  // namespace corvo::agent_v3::subagent::planning
