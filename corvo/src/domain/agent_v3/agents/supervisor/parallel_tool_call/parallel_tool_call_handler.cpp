/*
 * Runs the tool calls of a batch side by side and saves a failure message for those that did not
 * end well. The handler makes one execution context for the batch and gives each task its own copy
 * of the run state, its own clock and a key that is its place in the batch. A task passes through
 * a crash guard and a tracing span to the code that builds the tool call's input and executes it.
 * When the join set is drained, the failures are sorted by place, the copies are merged into the
 * run state, and only then are the failure messages saved.
 */
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/graph_provider/graph_helpers.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "framework/agent/context.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <exception>
#include <limits>

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
namespace fa = framework::agent;
using framework::core::AgentError;

namespace {

// A crash names no call: it sorts after every call of the batch.
constexpr std::uint64_t no_call_index = std::numeric_limits<std::uint64_t>::max();

using TaskResult = std::expected<BatchTaskEnd, AgentError>;

// Runs a batch task and turns a crash inside it into its end, so that its call is still answered.
boost::asio::awaitable<TaskResult> guarded(boost::asio::awaitable<std::expected<void, AgentError>> job) {
    try {
        // The job starts to run when it is awaited, so what it throws is caught here. A returned
        // error stays an error; an exception with the text "disk full" becomes an end whose crash
        // is "disk full", later worded "join error: disk full".
        std::expected<void, AgentError> done = co_await std::move(job);
        if (!done) co_return std::unexpected(std::move(done.error()));
        // An end without a crash is the mark of success that the handler looks for.
        co_return BatchTaskEnd();
    } catch (const std::exception& e) {
        BatchTaskEnd end;
        end.crash = e.what();
        co_return end;
    } catch (...) {
        BatchTaskEnd end;
        end.crash = "unknown failure";
        co_return end;
    }
}

tracing::Fields span_fields(const ToolCallSpanValues& values) {
    return tracing::Fields{
        tracing::Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_v3_call_tool_node")},
        tracing::Field{"model_name", values.model_name},
        tracing::Field{"native_function_call", values.native_function_call},
        tracing::Field{"agent_type", values.agent_type},
        tracing::Field{"parent_agent_type", values.parent_agent_type},
        tracing::Field{"parent_model_name", values.parent_model_name},
    };
}

// Without a sub-agent definition the default values are used: the span says less, but the calls
// still run.
ToolCallSpanValues span_values_of(const fa::RunContext& context) {
    ToolCallSpanValues values;
    auto agent = agents::definition::subagent_definition(context);
    if (!agent || !*agent) return values;
    const agents::definition::SubAgentDefinition& definition = **agent;
    values.model_name = definition.model_name;
    values.native_function_call = definition.native_function_call;
    values.agent_type = definition.agent_type;
    values.parent_agent_type = definition.parent_agent_type.value_or("");
    values.parent_model_name = definition.parent_model_name.value_or("");
    return values;
}

boost::asio::awaitable<std::expected<void, AgentError>> run_tool_call(std::shared_ptr<const BatchToolcalls> runner,
                                                                      std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                      std::shared_ptr<fa::RunState> run_state,
                                                                      CallTool call, std::shared_ptr<const fa::JobClock> clock);

}  // namespace

// Wraps one call in its span and marks the span when the call returns an error, which is passed on
// unchanged. An exception is not handled here and goes up to the guard. The shared pointers are
// held by value, so the runner, context, state and clock last as long as the task.
boost::asio::awaitable<std::expected<void, AgentError>> process_tool_call(
    std::shared_ptr<const BatchToolcalls> runner, std::shared_ptr<const ToolcallExecutionContext> ctx,
    std::shared_ptr<fa::RunState> run_state, CallTool call, ToolCallSpanValues span_values,
    std::shared_ptr<const fa::JobClock> clock) {
    tracing::TracingSpan span("process_tool_call", std::string(tracing::drelm_target), tracing::Level::info,
                              span_fields(span_values));
    std::expected<void, AgentError> done =
        co_await run_tool_call(std::move(runner), std::move(ctx), std::move(run_state), std::move(call), std::move(clock));
    if (!done)
        tracing::drelm_span_error(span, done.error().text());
    co_return done;
}

namespace {

boost::asio::awaitable<std::expected<void, AgentError>> run_tool_call(std::shared_ptr<const BatchToolcalls> runner,
                                                                      std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                      std::shared_ptr<fa::RunState> run_state,
                                                                      CallTool call, std::shared_ptr<const fa::JobClock> clock) {
    // Counts as done, since there is no tool call that a failure message could answer.
    if (call.tool_calls.empty()) {
        CORVO_LOG_ERROR("parallel tool call without tool calls: {}", boost::json::serialize(json::encode(call)));
        co_return std::expected<void, AgentError>();
    }
    // The place comes from the run state, not from the batch, and is 0 when unset. With three tool
    // calls, place 0 carries the thought and is not the last (1 >= 3 is false), while place 2
    // carries no thought and is the last (3 >= 3).
    const std::uint64_t position = run_state->processing_toolcall_index.value_or(0);
    ToolcallInput input;
    input.tool_call = call.tool_calls.front();
    // Thought and reasoning belong to the whole model turn, so they go with its first tool call
    // only and are not repeated.
    if (position == 0) {
        input.thought = call.generation;
        input.reasoning_content = call.reasoning_content;
    }
    input.llm_error = call.llm_error;
    input.is_last_tool_call = position + 1 >= call.tool_calls.size();
    input.clock = std::move(clock);
    // A call that needs the user's decision waits for it here, as a call alone does; the batch ends
    // only once every call has its decision.
    ToolcallExecution done = co_await runner->execute(ctx, std::move(input), *run_state);
    // An error is returned without an answer being saved here; the handler saves one after the
    // batch.
    if (!done) co_return std::unexpected(std::move(done.error()));
    // The call still counts as done: the interrupt is not handed back to the handler, so it cannot
    // stop the batch.
    if (done->interrupt)
        CORVO_LOG_DEBUG("parallel tool call: the interrupt of {} is dropped", call.tool_calls.front().id);
    co_return std::expected<void, AgentError>();
}

}  // namespace

std::string_view ParallelToolCallHandler::name() const { return node_name::supervisor_parallel_tool_call; }

boost::asio::awaitable<fg::Outcome<fg::NoValue>> ParallelToolCallHandler::handle(std::vector<CallTool> input,
                                                                                fg::SharedRunContext context,
                                                                                fg::AgentExecution& execution) const {
    const SupervisorRunSettings& settings = supervisor_run_settings(*context);
    // One context for the whole batch, made before the run state is copied. It may be null, in
    // which case each call fails in `execute` with an error of its own.
    std::shared_ptr<const ToolcallExecutionContext> ctx = runner_->context_of(*context, execution);
    const ToolCallSpanValues span_values = span_values_of(*context);

    std::vector<std::shared_ptr<fa::RunState>> copies;
    copies.reserve(input.size());
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    {
        fa::BoundedJoinSet<BatchTaskEnd> set(co_await boost::asio::this_coro::executor, settings.max_concurrent_tasks);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Tasks write to their run state while others are running, so they do not share one.
            // The handler keeps the pointer as well, to read the state after the task; copies[i]
            // belongs to input[i].
            copies.push_back(std::make_shared<fa::RunState>(execution.run_state));
            // Each task gets a clock of its own, and the same clock goes to the join set and into
            // the tool call, so both go by one time limit. A configured timeout below the set's
            // minimum is raised to that minimum.
            auto clock = std::make_shared<const fa::JobClock>(
                std::max(batch_task_timeout(settings), fa::BoundedJoinSet<BatchTaskEnd>::min_timeout));
            co_await set.spawn(guarded(process_tool_call(runner_, ctx, copies.back(), input[i], span_values, clock)),
                               std::to_string(i), clock);
        }
        while (auto outcome = co_await set.join_next()) {
            const auto& result = outcome->result;
            // Only an end without a crash is a success; a crash, an error and a timeout are all
            // collected as failures.
            if (const auto* end = std::get_if<BatchTaskEnd>(&result); end && !end->crash) continue;
            std::uint64_t index = no_call_index;
            // std::stoull throws on a key that is no number or is too large, and the index then
            // stays at no_call_index.
            try {
                index = std::stoull(outcome->key);
            } catch (...) {
            }
            failures.emplace_back(index, batch_failure_text(result));
        }
    }
    // Tasks finish in any order, but the failure messages should follow the batch: failures that
    // arrive as 2, 0 are saved as 0, 2. Those without a call come last, in the order they arrived.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The copies of failed tasks are merged too, so what a call wrote before it failed is part of
    // the merge.
    std::vector<fa::RunState> written;
    written.reserve(copies.size());
    for (const auto& copy : copies) written.push_back(*copy);
    merge_batch_states(execution.run_state, written);

    for (auto& [index, text] : failures) {
        // Checks the range before indexing, which also keeps no_call_index out. A failure that has
        // no tool call to answer is logged and the batch goes on.
        if (index < input.size() && !input[index].tool_calls.empty()) {
            framework::Message message =
                graph_provider::failed_tool_call_message(input[index].tool_calls.front(), text);
            // A failed save ends the handler at once, and the messages after it are not saved. The
            // states are merged by then.
            std::expected<void, AgentError> saved = co_await runner_->save_history(ctx, std::move(message));
            if (!saved) co_return std::unexpected(std::move(saved.error()));
            continue;
        }
        CORVO_LOG_ERROR("no tool call found for parallel tool call: {}, index {}",
                        boost::json::serialize(json::encode(input)), index);
    }
    co_return fg::NoValue();
}

}  // namespace corvo::agent_v3::supervisor
