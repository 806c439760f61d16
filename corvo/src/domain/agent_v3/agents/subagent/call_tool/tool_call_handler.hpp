#pragma once
// The call_tool node of the sub-agent graph: runs the tool calls of one model turn one after
// another, from the run state's processing_toolcall_index, and ends with RePlan once all are done
// or with Interrupt when one needs a decision (the next visit starts again at that call).

#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "framework/agent/context.hpp"
#include "framework/core/artifact.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::agent_v3 {
struct ToolcallExecutionContext;
}

namespace corvo::agent_v3::agents::subagent::call_tool {

using framework::graph::Outcome;
using framework::graph::SharedRunContext;

using ToolCallOutcome = ToolCallHandlerResult;

// One tool call as the execution receives it. The turn's texts come only with its first call.
struct ToolExecutionRequest {
    framework::ToolCall tool_call;
    std::string generation;
    std::string reasoning_content;
    std::optional<framework::core::LLMError> llm_error;
    std::optional<framework::core::UserActionDecision> user_decision;
    bool is_last_tool_call = false;
};

// A completed execution: what it left for the run.
struct ToolExecutionDone {
    std::optional<framework::core::Artifact> artifact;
    std::optional<framework::core::UserAction> user_action;
};

using ToolExecutionResult = std::variant<framework::core::InterruptReason, ToolExecutionDone>;

// How the node executes one call (held by the run's registry as a SharedToolExecutor).
class ToolExecutor {
public:
    virtual ~ToolExecutor() = default;
    // Executes the call with its confirmation policy.
    virtual boost::asio::awaitable<Outcome<ToolExecutionResult>> execute(SharedRunContext context,
                                                                         framework::agent::AgentExecution& execution,
                                                                         ToolExecutionRequest request) = 0;
    // Applies the user's rejection: the call is skipped with its tool kind's note.
    virtual boost::asio::awaitable<Outcome<ToolExecutionResult>> reject(SharedRunContext context,
                                                                        framework::agent::AgentExecution& execution,
                                                                        ToolExecutionRequest request) = 0;
};
using SharedToolExecutor = std::shared_ptr<ToolExecutor>;

// The agent's tool execution context, from the run context and the run's tool-call store.
using ExecutionContextProvider = std::function<std::expected<std::shared_ptr<const ToolcallExecutionContext>,
                                                             framework::core::AgentError>(
    const framework::agent::RunContext& context, const ToolCallStore& store)>;

// The executor over the v3 tool execution (toolcall_execute, apply_user_decision_to_toolcall).
SharedToolExecutor toolcall_executor(ExecutionContextProvider provider);

class ToolCallHandler final : public framework::graph::Handler<CallTool, ToolCallOutcome> {
public:
    // `plan_files`: the plan-file registry a plan-mode exit consults; the process one by default.
    explicit ToolCallHandler(plan::PlanFileRegistry* plan_files = nullptr);

    std::string_view name() const override;
    boost::asio::awaitable<Outcome<ToolCallOutcome>> handle(CallTool input, SharedRunContext context,
                                                            framework::agent::AgentExecution& execution) const override;

private:
    plan::PlanFileRegistry* plan_files_;
};

}  // namespace corvo::agent_v3::agents::subagent::call_tool
