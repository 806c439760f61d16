/*
 * Connects the ToolExecutor interface to the v3 tool execution functions. Both methods first ask
 * the provider for an execution context, built from the run context and the tool-call store in the
 * run's user state, and stop with the provider's error if there is none. They then await the
 * matching service function with the run state and turn its answer into an interrupt reason or a
 * completed result through one shared helper.
 */
#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"

#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

namespace corvo::agent_v3::agents::subagent::call_tool {

namespace {

using framework::agent::AgentExecution;

// Checks in order: error, interrupt, completion. When an interrupt is present, a user action in
// the same execution is not passed on. The artifact is left unset on this path.
Outcome<ToolExecutionResult> result_of(ToolcallExecution execution) {
    if (!execution) return std::unexpected(std::move(execution.error()));
    if (execution->interrupt) return ToolExecutionResult(std::move(*execution->interrupt));
    ToolExecutionDone done;
    done.user_action = std::move(execution->user_action);
    return ToolExecutionResult(std::move(done));
}

class ToolcallExecutor final : public ToolExecutor {
public:
    explicit ToolcallExecutor(ExecutionContextProvider provider) : provider_(std::move(provider)) {}

    boost::asio::awaitable<Outcome<ToolExecutionResult>> execute(SharedRunContext context, AgentExecution& execution,
                                                                 ToolExecutionRequest request) override {
        // Fetched anew for each call, so the executor itself keeps nothing but the provider and
        // holds no state between calls.
        auto ctx = provider_(*context, user_state_of(execution.run_state).toolcall_store);
        if (!ctx) co_return std::unexpected(std::move(ctx.error()));
        ToolcallInput input;
        input.tool_call = std::move(request.tool_call);
        // The model's generation travels as the input's thought; it is empty for calls after the
        // turn's first.
        input.thought = std::move(request.generation);
        input.reasoning_content = std::move(request.reasoning_content);
        input.llm_error = std::move(request.llm_error);
        input.is_last_tool_call = request.is_last_tool_call;
        input.user_decision = request.user_decision;
        std::shared_ptr<const ToolcallExecutionContext> shared = std::move(*ctx);
        ToolcallExecution done = co_await toolcall_execute(shared, std::move(input), execution.run_state);
        co_return result_of(std::move(done));
    }

    boost::asio::awaitable<Outcome<ToolExecutionResult>> reject(SharedRunContext context, AgentExecution& execution,
                                                                ToolExecutionRequest request) override {
        auto ctx = provider_(*context, user_state_of(execution.run_state).toolcall_store);
        if (!ctx) co_return std::unexpected(std::move(ctx.error()));
        std::shared_ptr<const ToolcallExecutionContext> shared = std::move(*ctx);
        // The method itself stands for the rejection, so just the call and its last-call flag are
        // passed on; the request's texts, LLM error and decision are not used here.
        ToolcallExecution done = co_await apply_user_decision_to_toolcall(shared, std::move(request.tool_call),
                                                                          execution.run_state, request.is_last_tool_call);
        co_return result_of(std::move(done));
    }

private:
    ExecutionContextProvider provider_;
};

}  // namespace

SharedToolExecutor toolcall_executor(ExecutionContextProvider provider) {
    return std::make_shared<ToolcallExecutor>(std::move(provider));
}

}  // namespace corvo::agent_v3::agents::subagent::call_tool
