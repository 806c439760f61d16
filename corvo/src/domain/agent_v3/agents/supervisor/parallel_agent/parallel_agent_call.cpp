#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/join_set.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/concurrent_task_error.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

namespace corvo::agent_v3::supervisor {

namespace bj = boost::json;
namespace ae = framework::core::agent_error;
using framework::agent::AgentCallInfo;
using framework::agent::AgentExecution;
using framework::agent::BoundedJoinSet;
using framework::agent::JobOutcome;
using framework::agent::JobTimedOut;
using framework::agent::LaunchResult;
using framework::agent::RunState;
using framework::graph::NoValue;

namespace {

constexpr std::string_view log_target = "[supervisor::parallel_agent] ";
constexpr std::uint64_t no_call = std::numeric_limits<std::uint64_t>::max();

tracing::Fields span_fields(const AgentCallMetrics& metrics) {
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
    try {
        std::rethrow_exception(std::move(crash));
    } catch (const std::exception& e) {
        failure.panic_message = e.what();
    } catch (...) {
    }
    return "join error: " + failure.text();
}

std::uint64_t index_of(const std::string& key) {
    std::uint64_t index = no_call;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (ec != std::errc() || end != key.data() + key.size()) return no_call;
    return index;
}

std::string outcome_error_text(const std::variant<AgentError, JobTimedOut>& error) {
    if (const auto* task = std::get_if<AgentError>(&error)) return "task error: " + task->text();
    return "task execution timed out";
}

std::string_view reason_name(const framework::core::InterruptReason& reason) {
    static constexpr std::array<std::string_view, 6> names{"AskUser",         "FinishWork",          "ToolConfirm",
                                                           "RetryWithFallbackModel", "RetryWithResumeModel",
                                                           "RetryManualConfirm"};
    return reason.index() < names.size() ? names[reason.index()] : std::string_view("Unknown");
}

// The answer of a batch call whose sub-agent stopped for the user: a batch does not hold a call,
// so the sub-agent's run ends there and the model reads why, with the question it asked.
std::string interrupted_text(const framework::core::InterruptReason& reason) {
    std::string text = "sub agent interrupted by " + std::string(reason_name(reason)) +
                       ": a parallel agent call does not wait for the user, the sub agent run ended";
    if (const auto* ask = std::get_if<framework::core::interrupt_reason::AskUser>(&reason)) {
        if (ask->value.message) text += "\nquestion: " + *ask->value.message;
        else if (ask->value.payload) text += "\nquestion: " + bj::serialize(*ask->value.payload);
    }
    return text;
}

// A phase's job value: what the job produced, or the text of the exception that ended it.
struct Prepared {
    std::optional<PreparedAgentCall> call;
    std::optional<std::string> crash;
};

struct Ran {
    AgentCallResult outcome;
    RunState run_state;
    std::optional<std::string> crash;
};
// Both phases' jobs run in join sets of one value type, so that the set's code exists once.
using PhaseValue = std::variant<Prepared, Ran>;

boost::asio::awaitable<std::expected<PhaseValue, AgentError>> prepare_job(SharedRunContext context,
                                                                         AgentExecution copy, CallAgent call,
                                                                         std::optional<AgentCallInfo> record,
                                                                         std::uint64_t index,
                                                                         std::shared_ptr<AgentCallServices> services) {
    std::expected<PreparedAgentCall, AgentError> prepared;
    std::exception_ptr crash;
    try {
        prepared = co_await process_agent_call(context, copy, std::move(call), std::move(record), index, *services);
    } catch (...) {
        crash = std::current_exception();
    }
    if (crash) co_return Prepared{std::nullopt, crash_text(index, crash)};
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return Prepared{std::move(*prepared), std::nullopt};
}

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
    if (crash) co_return Ran{AgentCallResult(agent_call_result::RePlan{}), RunState(), crash_text(index, crash)};
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return Ran{std::move(*outcome), std::move(copy.run_state), std::nullopt};
}

// The phase's value of a job that gave one.
template <class P>
P* phase_value(JobOutcome<PhaseValue>& done) {
    auto* value = std::get_if<PhaseValue>(&done.result);
    return value ? std::get_if<P>(value) : nullptr;
}

// What one batch call ended with.
struct Failed {
    std::string text;
};
struct Succeeded {
    AgentCallResult outcome;
    RunState run_state;
};
using Entry = std::variant<Failed, Succeeded>;

}  // namespace

boost::asio::awaitable<std::expected<PreparedAgentCall, AgentError>> process_agent_call(
    SharedRunContext context, AgentExecution& execution, CallAgent call, std::optional<AgentCallInfo> resume_record,
    std::uint64_t index, AgentCallServices& services) {
    tracing::TracingSpan span("process_agent_call", std::string(tracing::drelm_target), tracing::Level::info,
                              span_fields(services.metrics()));
    const auto failed = [&span](AgentError error) {
        tracing::event(tracing::drelm_target, tracing::Level::error,
                       tracing::Fields{tracing::Field{"error", error.text()}}, &span);
        return std::unexpected(std::move(error));
    };
    const SupervisorRunSettings settings = supervisor_run_settings(*context);
    call.agent_id = co_await parse_task_call(call, settings.default_sub_agent_route, services);

    std::optional<SubAgentInstance> instance = services.find_instance(call.agent_id);
    if (!instance) {
        AgentError missing(ae::AgentNotFound{call.agent_id});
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
    if (resume_record) {
        launched = co_await services.resume_agent_run(context, std::move(*resume_record));
    } else if (call.tool_calls.empty()) {
        launched = std::unexpected(AgentError::internal("agent call of " + call.agent_id + " has no tool call"));
    } else {
        const framework::ToolCall& first = call.tool_calls.front();
        SubAgentStart start;
        start.agent_id = call.agent_id;
        start.tool_call = first;
        start.input =
            compose_task_input(task_query(first.function.arguments), task_response_language(first.function.arguments));
        start.description = task_description(first.function.arguments);
        start.index = index;
        start.artifacts = execution.run_state.artifacts;
        start.turns = counts_turns_separately(services.run_mode()) ? 0 : execution.run_state.turns;
        launched = co_await services.create_agent_run(context, std::move(start));
    }
    if (!launched) co_return failed(std::move(launched.error()));
    co_return PreparedAgentCall{std::move(call), std::move(*launched)};
}

boost::asio::awaitable<Outcome<NoValue>> ParallelAgentCallHandler::handle(std::vector<CallAgent> input,
                                                                         SharedRunContext context,
                                                                         AgentExecution& execution) const {
    auto found = agent_call_services(context);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::shared_ptr<AgentCallServices> services = std::move(*found);
    const SupervisorRunSettings settings = supervisor_run_settings(*context);
    const std::size_t limit = settings.serial_sub_agents ? 1 : settings.max_concurrent_tasks;
    const std::chrono::milliseconds timeout = batch_task_timeout(settings);
    auto executor = co_await boost::asio::this_coro::executor;

    const std::vector<AgentCallInfo> records = context->list_agent_calls();
    const auto resume_record = [&](std::uint64_t index) -> std::optional<AgentCallInfo> {
        if (!execution.run_state.is_retrying) return std::nullopt;
        for (const AgentCallInfo& record : records)
            if (record.index == index) return record;
        return std::nullopt;
    };

    const std::size_t count = input.size();
    std::vector<std::optional<Entry>> entries(count);
    std::vector<std::string> unnamed;  // errors whose task names no call

    std::vector<std::optional<PreparedAgentCall>> prepared(count);
    {
        BoundedJoinSet<PhaseValue> set(executor, limit);
        for (std::size_t i = 0; i < count; ++i) {
            auto job = prepare_job(context, execution, input[i], resume_record(i), i, services);
            co_await set.spawn(std::move(job), std::to_string(i), timeout);
        }
        while (std::optional<JobOutcome<PhaseValue>> done = co_await set.join_next()) {
            const std::uint64_t index = index_of(done->key);
            std::optional<std::string> error;
            if (auto* value = phase_value<Prepared>(*done)) {
                if (value->crash) error = std::move(value->crash);
                else if (index < count) prepared[index] = std::move(value->call);
            } else if (auto* task = std::get_if<AgentError>(&done->result)) {
                error = outcome_error_text(std::move(*task));
            } else {
                error = outcome_error_text(JobTimedOut{});
            }
            if (!error) continue;
            if (index < count) entries[index] = Failed{std::move(*error)};
            else unnamed.push_back(std::move(*error));
        }
    }
    services->request_checkpoint_save(context);

    {
        // A sub-agent whose time is up is stopped: nothing reads its run any more.
        std::vector<std::shared_ptr<LaunchResult>> runs(count);
        BoundedJoinSet<PhaseValue> set(executor, limit);
        for (std::size_t i = 0; i < count; ++i) {
            if (!prepared[i]) continue;
            runs[i] = prepared[i]->run;
            auto job = run_job(context, execution, std::move(prepared[i]->call), std::move(prepared[i]->run), i, services);
            co_await set.spawn(std::move(job), std::to_string(i), timeout);
        }
        while (std::optional<JobOutcome<PhaseValue>> done = co_await set.join_next()) {
            const std::uint64_t index = index_of(done->key);
            std::optional<std::string> error;
            if (auto* value = phase_value<Ran>(*done)) {
                if (value->crash) error = std::move(value->crash);
                else if (index < count) entries[index] = Succeeded{std::move(value->outcome), std::move(value->run_state)};
            } else if (auto* task = std::get_if<AgentError>(&done->result)) {
                error = outcome_error_text(std::move(*task));
            } else {
                error = outcome_error_text(JobTimedOut{});
                if (index < count && runs[index]) runs[index]->task.cancel_token().cancel();
            }
            if (!error) continue;
            if (index < count) entries[index] = Failed{std::move(*error)};
            else unnamed.push_back(std::move(*error));
        }
    }

    const auto no_tool_call = [&](std::uint64_t index) {
        CORVO_LOG_ERROR("no tool call found for parallel agent call: {}, index {}",
                        bj::serialize(json::encode(input)), index);
    };
    // What the completed runs wrote into their copies of the run state, in batch order.
    std::vector<RunState> written;
    for (std::optional<Entry>& entry : entries)
        if (auto* success = entry ? std::get_if<Succeeded>(&*entry) : nullptr)
            if (!std::holds_alternative<agent_call_result::Interrupt>(success->outcome))
                written.push_back(std::move(success->run_state));
    merge_batch_states(execution.run_state, written);

    for (std::size_t i = 0; i < count; ++i) {
        if (!entries[i]) continue;
        std::optional<std::string> answer;
        if (auto* failure = std::get_if<Failed>(&*entries[i])) {
            answer = std::move(failure->text);
        } else if (auto* success = std::get_if<Succeeded>(&*entries[i])) {
            if (const auto* held = std::get_if<agent_call_result::Interrupt>(&success->outcome)) {
                CORVO_LOG_WARN("{}sub agent of call {} stopped at {}; the batch answers it as failed", log_target, i,
                               reason_name(held->value.reason));
                answer = interrupted_text(held->value.reason);
            }
        }
        if (!answer) continue;
        if (input[i].tool_calls.empty()) {
            no_tool_call(i);
            continue;
        }
        std::expected<void, AgentError> saved =
            co_await save_failed_result(context, execution, input[i].tool_calls.front(), std::move(*answer));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    for (const std::string& text : unnamed) {
        CORVO_LOG_ERROR("{}{}", log_target, text);
        no_tool_call(no_call);
    }
    co_return NoValue{};
}

}  // namespace corvo::agent_v3::supervisor
