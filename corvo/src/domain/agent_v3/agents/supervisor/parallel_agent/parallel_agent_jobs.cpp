// The preparation of one batch call, and the two phases' jobs, which answer an exception that
// ends a job with its text.
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_jobs.hpp"

#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/concurrent_task_error.hpp"

#include <exception>
#include <utility>

namespace corvo::agent_v3::supervisor {

namespace ae = framework::core::agent_error;
using framework::agent::AgentCallInfo;
using framework::agent::AgentExecution;
using framework::agent::LaunchResult;
using framework::agent::RunState;

namespace {

// The values come from the services' metrics and not from the call, so the span can open before
// the sub-agent is known. The sub-agent's own type follows as an event once it has been found.
tracing::Fields batch_call_span_fields(const AgentCallMetrics& metrics) {
    return tracing::Fields{
        tracing::Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_task_plan_sub_agents")},
        tracing::Field{"model_name", metrics.model_name},
        tracing::Field{"native_function_call", metrics.native_function_call},
        tracing::Field{"parent_agent_type", metrics.parent_agent_type},
        tracing::Field{"parent_model_name", metrics.parent_model_name},
    };
}

// "join error: task 1 panicked with message \"...\"": a job that ended by an exception.
std::string crash_text(std::uint64_t index, std::exception_ptr crash) {
    base::JoinFailure failure{index, base::JoinFailure::Kind::panicked, std::nullopt};
    // An exception_ptr can only be read by throwing it again. Something thrown that is not a
    // std::exception leaves the message unset.
    try {
        std::rethrow_exception(std::move(crash));
    } catch (const std::exception& e) {
        failure.panic_message = e.what();
    } catch (...) {
    }
    return "join error: " + failure.text();
}

}  // namespace

// Catches whatever preparing throws, so that the join set gets a value with the text in place of
// an exception. An AgentError stays an error, which the handler words as "task error: ..." where a
// crash reads "join error: ...". Arguments are taken by value because the coroutine outlives the
// loop turn that made it.
boost::asio::awaitable<std::expected<PhaseValue, AgentError>> prepare_job(SharedRunContext context,
                                                                         AgentExecution copy, CallAgent call,
                                                                         std::optional<AgentCallInfo> record,
                                                                         std::uint64_t index,
                                                                         std::shared_ptr<AgentCallServices> services) {
    std::expected<PreparedAgentCall, AgentError> prepared;
    std::exception_ptr crash;
    try {
        // The callee gets references to `copy` and `*services`; both live in this coroutine's
        // frame until the await is over.
        prepared = co_await process_agent_call(context, copy, std::move(call), std::move(record), index, *services);
    } catch (...) {
        crash = std::current_exception();
    }
    // Has to be tested before `prepared`: a default-made std::expected holds a value, so after an
    // exception `prepared` would pass for a call that was prepared.
    if (crash) co_return Prepared{std::nullopt, crash_text(index, crash)};
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return Prepared{std::move(*prepared), std::nullopt};
}

// Runs one prepared call on its own copy of the execution and hands the copy's run state back with
// the outcome. After an error or a crash that state is not handed on, so a failed run adds nothing
// to the merge.
boost::asio::awaitable<std::expected<PhaseValue, AgentError>> run_job(SharedRunContext context, AgentExecution copy,
                                                                     CallAgent call, std::shared_ptr<LaunchResult> run,
                                                                     std::uint64_t index,
                                                                     std::shared_ptr<AgentCallServices> services) {
    Outcome<AgentCallResult> outcome;
    std::exception_ptr crash;
    try {
        outcome = co_await run_agent_call(context, copy, std::move(call), std::move(run), *services);
    } catch (...) {
        crash = std::current_exception();
    }
    // The outcome and the empty run state only fill the struct. The handler reads `crash` first
    // and then leaves both alone.
    if (crash) co_return Ran{AgentCallResult(agent_call_result::RePlan{}), RunState(), crash_text(index, crash)};
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return Ran{std::move(*outcome), std::move(copy.run_state), std::nullopt};
}

// Settles the agent id, looks the sub-agent up, then rebinds or creates its run. The order
// matters, since the lookup and the launch both use the settled id, and the returned call carries
// it into the run phase.
boost::asio::awaitable<std::expected<PreparedAgentCall, AgentError>> process_agent_call(
    SharedRunContext context, AgentExecution& execution, CallAgent call, std::optional<AgentCallInfo> resume_record,
    std::uint64_t index, AgentCallServices& services) {
    tracing::TracingSpan span("process_agent_call", std::string(tracing::drelm_target), tracing::Level::info,
                              batch_call_span_fields(services.metrics()));
    // Error returns go through here so that the span is marked as failed. The text is read before
    // the error is moved out.
    const auto failed = [&span](AgentError error) {
        tracing::drelm_span_error(span, error.text());
        return std::unexpected(std::move(error));
    };
    const SupervisorRunSettings settings = supervisor_run_settings(*context);
    // Replaces the id the call came with; the lookup, the error texts and the new run use the
    // result.
    call.agent_id = co_await parse_task_call(call, settings.default_sub_agent_route, services);

    std::optional<SubAgentInstance> instance = services.find_instance(call.agent_id);
    if (!instance) {
        AgentError missing(ae::AgentNotFound{call.agent_id});
        // Without a tool call there is nothing the answer could be attached to. If saving the
        // answer fails, that error is returned in place of the missing agent.
        if (!call.tool_calls.empty()) {
            std::expected<void, AgentError> saved =
                co_await save_failed_result(context, execution, call.tool_calls.front(), missing.text());
            if (!saved) co_return failed(std::move(saved.error()));
        }
        co_return failed(std::move(missing));
    }
    tracing::event(tracing::drelm_target, tracing::Level::info,
                   tracing::Fields{tracing::Field{"__dummy_event", std::string("drelm_event")},
                                   tracing::Field{"agent_type", instance->agent_type}},
                   &span);

    framework::agent::Launch launched;
    // A record takes precedence: the recorded run is rebound, no new start is built and the tool
    // call's arguments are not read.
    if (resume_record) {
        launched = co_await services.resume_agent_run(context, std::move(*resume_record));
    } else if (call.tool_calls.empty()) {
        // A new run takes its input, description and tool call from the first tool call, so it
        // cannot start without one.
        launched = std::unexpected(AgentError::internal("agent call of " + call.agent_id + " has no tool call"));
    } else {
        const framework::ToolCall& first = call.tool_calls.front();
        SubAgentStart start;
        start.agent_id = call.agent_id;
        start.tool_call = first;
        start.input =
            compose_task_input(task_query(first.function.arguments), task_response_language(first.function.arguments));
        start.description = task_description(first.function.arguments);
        // The batch position, by which a retry matches the recorded run to its call again.
        start.index = index;
        start.artifacts = execution.run_state.artifacts;
        // Unless the run mode counts turns separately, the sub-agent goes on from the supervisor's
        // count: with the supervisor at 7 turns it starts at 7, otherwise at 0.
        start.turns = counts_turns_separately(services.run_mode()) ? 0 : execution.run_state.turns;
        launched = co_await services.create_agent_run(context, std::move(start));
    }
    if (!launched) co_return failed(std::move(launched.error()));
    co_return PreparedAgentCall{std::move(call), std::move(*launched)};
}

}  // namespace corvo::agent_v3::supervisor
