#pragma once
// The neighbours a planning step calls: queued user messages, the compaction step that prepares
// the model input, the stream processor, the tool execution of the corrective results, the turn
// records of the history, and the analytics and timing reports. The node owns the order and the
// decisions; these only carry them out, so tests hand in fakes.

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/agents/subagent/planning/compaction/compact_history.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/agent/execution.hpp"
#include "framework/llm/llm.hpp"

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

using TurnInput = agent_v3::subagent::planning::TurnPreparation;
using RunView = agent_v3::subagent::planning::SubAgentRunView;

// What the compaction step is asked to prepare.
struct CompactionRequest {
    std::shared_ptr<const RunView> view;
    std::shared_ptr<const framework::tool::DefinitionsMap> tools;  // the step's tool set
    std::string strategy;                                         // the settings' strategy text
    agent_v3::subagent::planning::CompactionSwitches switches;
    bool is_root_agent = false;
    bool turn_limit_reached = false;
};

// One run of the stream processor.
struct StreamRequest {
    SharedRunContext context;
    std::shared_ptr<const V2RunTaskConfig> run_config;
    definition::SharedSubAgentDefinition definition;
    std::unique_ptr<framework::llm::ReplyStream> stream;
    CompactionKind kind = CompactionKind::NotCompacted;
    ToolCallStore toolcall_store;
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

    // The turn's records in the history provider of the view (present when these are called).
    virtual boost::asio::awaitable<std::expected<void, AgentError>> record_turn_usage(
        std::shared_ptr<const RunView> view, bool is_main_agent, std::uint64_t tokens) const = 0;
    virtual boost::asio::awaitable<std::expected<void, AgentError>> store_compaction_summary(
        std::shared_ptr<const RunView> view, bool is_main_agent, std::string summary,
        std::optional<std::uint64_t> completion_tokens, std::optional<std::uint64_t> prompt_tokens) const = 0;

    // The chat context's text for the model request.
    virtual std::optional<std::string> chat_context_text(const SharedRunContext& context) const;
    // Never fail.
    virtual void report_model_request(const SharedRunContext& context, const ModelCallReport& report) const;
    virtual void report_model_success(const SharedRunContext& context, const ModelCallReport& report) const;
    virtual void add_timing_event(std::string_view point) const;
};

// The steps of the neighbours as built in this library.
std::shared_ptr<const PlanningSteps> default_planning_steps();

}  // namespace corvo::agent_v3::agents::subagent::planning
