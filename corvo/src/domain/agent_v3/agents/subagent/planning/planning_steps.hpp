#pragma once
// The neighbours a planning step calls: queued user messages, the compaction step that prepares
// the model input, the stream processor, the tool execution of the corrective results, the turn
// records of the history, and the analytics and timing reports. The node owns the order and the
// decisions; these only carry them out, so tests hand in fakes.

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_response.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/agent/execution.hpp"
#include "framework/core/llm/llm.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::agents::subagent::planning {

using framework::agent::AgentExecution;
using framework::graph::SharedRunContext;

// What the compaction step is asked to prepare.
struct CompactionRequest {
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;  // the step's tool set
    std::string strategy;                                         // the settings' strategy text
    bool is_root_agent = false;
    bool turn_limit_reached = false;
};

// The model input of one step.
struct TurnInput {
    std::vector<framework::Message> messages;
    std::optional<boost::json::value> final_input;
    std::optional<boost::json::value> trace_render_input;
    model::CustomModel model;  // the chat model of the task, or the summariser's
    CompactionKind kind = CompactionKind::NotCompacted;
};

// One run of the stream processor.
struct StreamRequest {
    SharedRunContext context;
    std::unique_ptr<framework::core::llm::ReplyStream> stream;
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;
    CompactionKind kind = CompactionKind::NotCompacted;
    ToolCallStore toolcall_store;
    bool throttle_enabled = false;  // the task model's stream throttle switch
};

// One model call as the analytics see it.
struct ModelCallReport {
    model::CustomModel task_model;
    std::uint8_t model_usage = 0;  // 2 for a compaction step
    std::optional<AgentType> parent_agent_type;
    std::optional<std::chrono::milliseconds> duration;  // set for the success report
};

class PlanningSteps {
public:
    virtual ~PlanningSteps() = default;

    // Drains the run's message queue into the run (a new turn of the chat stream).
    virtual boost::asio::awaitable<std::expected<void, AgentError>> take_queued_messages(
        SharedRunContext context, AgentExecution& execution) const = 0;
    virtual boost::asio::awaitable<std::expected<TurnInput, AgentError>> compact_history(
        SharedRunContext context, AgentExecution& execution, CompactionRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<PlanningResponse, AgentError>> process_stream(
        StreamRequest request) const = 0;
    // The tool execution the corrective results are recorded through.
    virtual std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> tool_execution(
        const SharedRunContext& context, const AgentExecution& execution) const = 0;

    // The chat context's text for the model request.
    virtual std::optional<std::string> chat_context_text(const SharedRunContext& context) const;
    // Never fail.
    virtual void report_model_request(const SharedRunContext& context, const ModelCallReport& report) const;
    virtual void report_model_success(const SharedRunContext& context, const ModelCallReport& report) const;
    virtual void add_timing_event(std::string_view point) const;
};

// The history request's part that a turn decides.
struct TurnRecordScope {
    std::string agent_id;
    bool is_main_agent = false;
    std::uint8_t prefill = 0;
    std::vector<std::string> tool_box;  // the agent's tool names, in tool-box order
};

// Where a step's turns are recorded.
class PlanningHistory {
public:
    virtual ~PlanningHistory() = default;
    virtual boost::asio::awaitable<std::expected<void, framework::core::HistoryError>> record_turn_usage(
        SharedRunContext context, TurnRecordScope scope, std::uint64_t tokens) = 0;
    virtual boost::asio::awaitable<std::expected<void, framework::core::HistoryError>> store_compaction_summary(
        SharedRunContext context, TurnRecordScope scope, std::string summary,
        std::optional<std::uint64_t> completion_tokens, std::optional<std::uint64_t> prompt_tokens) = 0;
};

// The steps of the neighbours as built in this library.
std::shared_ptr<const PlanningSteps> default_planning_steps();

}  // namespace corvo::agent_v3::agents::subagent::planning
