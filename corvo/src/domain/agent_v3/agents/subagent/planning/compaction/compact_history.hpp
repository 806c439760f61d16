#pragma once
// The model input of one planning step: the rendered system prompt and the stored history with the
// chat model, or the messages of a compaction turn with the model that writes the summary. Starts
// or cancels the run's background compaction on the way.

#include "domain/agent_v3/agents/subagent/planning/compaction/compaction_types.hpp"
#include "domain/agent_v3/agents/subagent/planning/render/run_view.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::subagent::planning {

// The three compaction switches of the agent's definition settings.
struct CompactionSwitches {
    bool compaction_enabled = true;
    bool summary_return_after_error = true;
    bool async_compaction_enabled = true;
};

struct TurnPreparation {
    std::vector<framework::Message> messages;
    std::optional<std::string> final_input;               // absent on a compaction turn
    std::optional<boost::json::value> trace_render_input;  // absent on a compaction turn
    CompactionKind kind = CompactionKind::NotCompacted;
    model::CustomModel model;  // the chat model, or the summariser of a compaction turn
};

struct CompactRequest {
    std::shared_ptr<const SubAgentRunView> view;
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;  // the step's tool set
    CompactionStrategy strategy = CompactionStrategy::compact_with_chat_model;
    CompactionSwitches switches;
    bool is_root_agent = false;
    bool turn_limit_reached = false;  // the step's turn is not below max_turns
};

// The chat model of a step is the run configuration's task model (`gen_task_context.model_info`).
boost::asio::awaitable<std::expected<TurnPreparation, framework::core::AgentError>> compact_history(
    CompactRequest request, UserState& state);

// The summariser of a compaction with the separate model: the catalogue's "summary" model for the
// chat model's call function ("vond_coder" when it has none), else the default model description
// named "summary" / "gemini-2.5-flash".
boost::asio::awaitable<model::CustomModel> separate_summary_model(model::SharedModelManager* catalogue,
                                                                  chat::AgentContext context,
                                                                  model::CustomModel chat_model);

}  // namespace corvo::agent_v3::subagent::planning
