#pragma once
// Two or more plain tool calls of one model turn, run at once on a bounded join set, each on its
// own copy of the RunState; a call that needs the user's decision waits for it, without its wait
// counting toward the task's time-out; every call that failed (error, time-out, crash) gets one
// failed tool result, written in list order, and what the tasks wrote into their copies is folded
// back.

#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "framework/agent/join_set.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::agent_v3::supervisor {

// How the tasks of a batch execute their calls. The node asks for the execution context once per
// batch; by default the calls go to toolcall_execute.
class BatchToolcalls {
public:
    virtual ~BatchToolcalls() = default;
    virtual std::shared_ptr<const ToolcallExecutionContext> context_of(
        const framework::agent::RunContext& context, const framework::agent::AgentExecution& execution) const = 0;
    virtual boost::asio::awaitable<ToolcallExecution> execute(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                              ToolcallInput input,
                                                              framework::agent::RunState& run_state) const;
    // Stores the failed result of a call in the agent's history.
    virtual boost::asio::awaitable<std::expected<void, framework::core::AgentError>> save_history(
        std::shared_ptr<const ToolcallExecutionContext> ctx, framework::Message message) const;
};

// The execution context of a run's tool calls, as the agent's wiring makes it.
using ToolcallContextMaker = std::function<std::shared_ptr<const ToolcallExecutionContext>(
    const framework::agent::RunContext& context, const framework::agent::AgentExecution& execution)>;

// The default execution over the contexts `make` gives.
std::shared_ptr<const BatchToolcalls> toolcall_batch_runner(ToolcallContextMaker make);
// The default execution over the agent's execution context provider of the run's registry (the
// sub-agent call-tool node's), with the run's tool-call store; a run without one fails each call.
std::shared_ptr<const BatchToolcalls> registry_batch_runner();

// What ended a batch task that returned: nothing, or the text of a crash inside it.
struct BatchTaskEnd {
    std::optional<std::string> crash;
};

// The values of a batch task's monitoring span, taken from the agent the batch runs for.
struct ToolCallSpanValues {
    std::string model_name;
    bool native_function_call = false;
    std::string agent_type;
    std::string parent_agent_type;
    std::string parent_model_name;
};

// One task of the batch: the first tool call of `call`; a call that asks for the user's
// confirmation waits for it with the task's time-out `clock` stopped. A CallTool without calls is
// logged and succeeds. The task runs in its monitoring span, which records its error.
boost::asio::awaitable<std::expected<void, framework::core::AgentError>> process_tool_call(
    std::shared_ptr<const BatchToolcalls> runner, std::shared_ptr<const ToolcallExecutionContext> ctx,
    std::shared_ptr<framework::agent::RunState> run_state, CallTool call, ToolCallSpanValues span_values,
    std::shared_ptr<const framework::agent::JobClock> clock = nullptr);

// The text of a batch task's failure as its call's failed result reads it: "task error: " and
// the error, "join error: " and the crash, or "task execution timed out".
std::string batch_failure_text(const std::variant<BatchTaskEnd, framework::core::AgentError, framework::agent::JobTimedOut>& result);

class ParallelToolCallHandler final
    : public framework::graph::Handler<std::vector<CallTool>, framework::graph::NoValue> {
public:
    explicit ParallelToolCallHandler(std::shared_ptr<const BatchToolcalls> runner) : runner_(std::move(runner)) {}

    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::NoValue>> handle(
        std::vector<CallTool> input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;

private:
    std::shared_ptr<const BatchToolcalls> runner_;
};

}  // namespace corvo::agent_v3::supervisor
