/*
 * Works through the tool calls of a CallTool in order and reports RePlan or Interrupt. The node
 * takes the agent definition and the executor from the run's registry, opens a span and passes
 * both in a Visit to a loop that handles one call per step. The position is kept in the run
 * state's processing_toolcall_index and moves on after a step that neither failed nor interrupted,
 * so an early exit leaves it at the call that stopped.
 */
#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::agents::subagent::call_tool {

namespace {

using framework::agent::AgentExecution;
using framework::core::AgentError;
using framework::core::UserActionDecision;
using framework::core::UserActionSource;

// An absent parent type or model becomes an empty string, so the span carries the same six fields
// with or without a parent.
tracing::Fields span_fields(const definition::SubAgentDefinition& agent) {
    return tracing::Fields{
        tracing::Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_v3_call_tool_node")},
        tracing::Field{"model_name", agent.model_name},
        tracing::Field{"native_function_call", agent.native_function_call},
        tracing::Field{"agent_type", agent.agent_type},
        tracing::Field{"parent_agent_type", agent.parent_agent_type.value_or("")},
        tracing::Field{"parent_model_name", agent.parent_model_name.value_or("")},
    };
}

std::expected<SharedToolExecutor, AgentError> executor_of(const framework::agent::RunContext& context) {
    const auto& registry = context.registry();
    const SharedToolExecutor* found = registry ? registry->try_get_global<SharedToolExecutor>() : nullptr;
    if (!found || !*found)
        return std::unexpected(
            AgentError::internal(framework::missing_global_text(framework::global_type_name<SharedToolExecutor>())));
    return *found;
}

// Holds references to everything but the context, so it must not outlive the handle() frame that
// keeps the definition and the executor alive. Copies passed to the steps all act on the same
// execution.
struct Visit {
    SharedRunContext context;
    AgentExecution& execution;
    const definition::SubAgentDefinition& agent;
    ToolExecutor& executor;
    plan::PlanFileRegistry& plan_files;
};

// Clears plan_mode before looking for the plan file, so the mode ends even when the session has no
// file. Without a session the lookup uses an empty id.
void exit_plan_mode(const Visit& visit) {
    update_user_state(visit.execution.run_state, [](UserState& state) { state.plan_mode = false; });
    auto session = visit.context->session().get();
    const std::string session_id = session ? session->session_id : std::string();
    if (!visit.plan_files.path_for_session(session_id).empty()) {
        CORVO_LOG_INFO("Plan mode exit, mark session {} as clearable", session_id);
        visit.plan_files.mark_clearable(session_id);
    } else {
        CORVO_LOG_WARN("Plan mode exit, but no plan file path for session {}", session_id);
    }
}

// One tool call of `given`, the one at the run state's index.
boost::asio::awaitable<Outcome<ToolCallOutcome>> tool_call_step(Visit visit, CallTool given) {
    const CallTool working = given;
    const std::uint64_t index = visit.execution.run_state.processing_toolcall_index.value_or(0);
    // Covers an empty list and an index left past the end: with no calls, index 0 already meets 0
    // >= 0 and the step replans without touching the executor.
    if (index >= working.tool_calls.size()) co_return tool_call_handler_result::RePlan{std::move(given)};

    ToolExecutionRequest request;
    request.tool_call = working.tool_calls[index];
    // A visit that starts again at index 1 sends both texts empty, while the LLM error and the
    // user's decision below go with whichever call is run.
    if (index == 0) {
        request.generation = working.generation;
        request.reasoning_content = working.reasoning_content;
    }
    request.llm_error = working.llm_error;
    request.user_decision = working.user_decision;
    // With three calls this is true at index 2, since 2 + 1 >= 3.
    request.is_last_tool_call = index + 1 >= working.tool_calls.size();

    Outcome<ToolExecutionResult> result;
    if (working.user_decision == UserActionDecision::Reject) {
        result = co_await visit.executor.reject(visit.context, visit.execution, std::move(request));
    } else {
        // Runs before the executor, so the tool already sees plan_mode off. A call with no
        // decision also takes this branch but leaves the mode alone; leaving it needs an explicit
        // approval.
        if (working.user_decision == UserActionDecision::Approve && visit.agent.settings.plan_mode_enabled &&
            request.tool_call.function.name == "ExitPlanMode")
            exit_plan_mode(visit);
        result = co_await visit.executor.execute(visit.context, visit.execution, std::move(request));
    }
    if (!result) co_return std::unexpected(std::move(result.error()));

    // The interrupt carries the whole turn's tool calls, not just the one at the index; the call
    // that raised it is found again through the unchanged index.
    if (auto* reason = std::get_if<framework::core::InterruptReason>(&*result)) {
        framework::core::Interrupt interrupt;
        interrupt.task_id = visit.execution.task_id;
        interrupt.reason = std::move(*reason);
        interrupt.trigger_tool_calls = working.tool_calls;
        co_return tool_call_handler_result::Interrupt{std::move(interrupt)};
    }
    auto& done = std::get<ToolExecutionDone>(*result);
    if (done.artifact) visit.execution.add_artifact(std::move(*done.artifact));
    // An action from any other source leaves the decision in the returned CallTool as it was.
    if (done.user_action && done.user_action->source == UserActionSource::UserDecision)
        given.user_decision = done.user_action->decision;
    co_return tool_call_handler_result::RePlan{std::move(given)};
}

boost::asio::awaitable<Outcome<ToolCallOutcome>> run_visit(Visit visit, CallTool input) {
    const std::size_t count = input.tool_calls.size();
    auto& index = visit.execution.run_state.processing_toolcall_index;
    for (;;) {
        // Each step gets its own copy because it moves its CallTool into the outcome, while later
        // steps still need the full list. What a step writes into its RePlan therefore stays
        // there, and the last step's outcome is the one returned.
        CallTool copy = input;
        Outcome<ToolCallOutcome> step = co_await tool_call_step(visit, std::move(copy));
        if (!step) co_return step;
        if (std::holds_alternative<tool_call_handler_result::Interrupt>(
                static_cast<const ToolCallOutcome::variant_type&>(*step)))
            co_return step;
        // With two calls the index goes 0, 1, then 2, which is not below the count, and is set
        // back to 0 so that the next turn starts at its first call. An absent index counts as 0.
        index = index.value_or(0) + 1;
        if (*index < count) continue;
        index = 0;
        co_return step;
    }
}

}  // namespace

ToolCallHandler::ToolCallHandler(plan::PlanFileRegistry* plan_files) : plan_files_(plan_files) {}

std::string_view ToolCallHandler::name() const { return node_name::subagent_call_tool; }

boost::asio::awaitable<Outcome<ToolCallOutcome>> ToolCallHandler::handle(CallTool input, SharedRunContext context,
                                                                         AgentExecution& execution) const {
    auto agent = definition::subagent_definition(*context);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto executor = executor_of(*context);
    if (!executor) co_return std::unexpected(std::move(executor.error()));
    // These copies share ownership across the awaits below, since the Visit refers to both objects
    // without owning them.
    const definition::SharedSubAgentDefinition definition = *agent;
    const SharedToolExecutor tools = *executor;

    tracing::TracingSpan span("handle", std::string(tracing::drelm_target), tracing::Level::info,
                              span_fields(*definition));
    // A null plan_files_ is resolved here on each visit, not in the constructor.
    const Visit visit{context, execution, *definition, *tools, plan_files_ ? *plan_files_ : plan::plan_file_registry()};
    Outcome<ToolCallOutcome> outcome = co_await run_visit(visit, input);
    // Marks the span and still returns the error to the graph. An interrupt is a normal outcome
    // and is not marked.
    if (!outcome)
        tracing::drelm_span_error(span, outcome.error().text());
    co_return outcome;
}

}  // namespace corvo::agent_v3::agents::subagent::call_tool
