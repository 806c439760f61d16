/*
 * Runs a batch of sub-agent calls in two phases and records the answers of those that did not
 * complete. Jobs of the first phase prepare the calls, jobs of the second run the ones that were
 * prepared, and each job's key is the call's place in the batch, which leads its result back to
 * the right slot. A slot ends as failed or as succeeded with a run state of its own. Once both
 * join sets are drained, the states of the completed runs are merged into the supervisor's state,
 * and then the failure texts are saved in batch order.
 */
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_jobs.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/join_set.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>

namespace corvo::agent_v3::supervisor {

namespace bj = boost::json;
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
// Larger than any batch index, so the `index < count` tests below send it to the unnamed errors.
constexpr std::uint64_t no_call = std::numeric_limits<std::uint64_t>::max();

// Reads a job key back into a batch index. The whole key has to be digits: "3" gives 3, while "",
// "3a" and a number too large for 64 bits give no_call.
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
    // The names are picked by the variant's index, so they have to stay in the order of its
    // alternatives. An alternative added after the sixth reads as "Unknown" until it gets a name
    // here.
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
    // A message wins over a payload, which is written out as JSON. With neither, or with a reason
    // other than AskUser, the text stays at the first sentence.
    if (const auto* ask = std::get_if<framework::core::interrupt_reason::AskUser>(&reason)) {
        if (ask->value.message) text += "\nquestion: " + *ask->value.message;
        else if (ask->value.payload) text += "\nquestion: " + bj::serialize(*ask->value.payload);
    }
    return text;
}

// The phase's value of a job that gave one.
template <class P>
P* phase_value(JobOutcome<PhaseValue>& done) {
    // Null for a job that ended by an error or a timeout, so the callers go on to test for those.
    auto* value = std::get_if<PhaseValue>(&done.result);
    return value ? std::get_if<P>(value) : nullptr;
}

// What one batch call ended with.
struct Failed {
    std::string text;
};
// The job returned an outcome, which need not mean that the sub-agent finished: an Interrupt is
// kept here too and is told apart when states are merged and answers are written.
struct Succeeded {
    AgentCallResult outcome;
    RunState run_state;
};
using Entry = std::variant<Failed, Succeeded>;

}  // namespace


boost::asio::awaitable<Outcome<NoValue>> ParallelAgentCallHandler::handle(std::vector<CallAgent> input,
                                                                         SharedRunContext context,
                                                                         AgentExecution& execution) const {
    // Without the services the whole batch fails here, before a job is spawned or an answer is
    // saved.
    auto found = agent_call_services(context);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::shared_ptr<AgentCallServices> services = std::move(*found);
    const SupervisorRunSettings settings = supervisor_run_settings(*context);
    const std::size_t limit = settings.serial_sub_agents ? 1 : settings.max_concurrent_tasks;
    // Each phase passes this timeout to its own jobs, so the time spent preparing a call is not
    // taken from its run.
    const std::chrono::milliseconds timeout = batch_task_timeout(settings);
    auto executor = co_await boost::asio::this_coro::executor;

    const std::vector<AgentCallInfo> records = context->list_agent_calls();
    // The recorded run to rebind for a call, matched by its place in the batch. Only a retry looks
    // for one; otherwise a record with the same index is ignored and a new run is created. The
    // records were listed before the first spawn, so runs created by this batch are not among
    // them.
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
            // The job gets copies of the execution and of the call. `input` has to stay whole, as
            // the answers and the error log below still read it.
            auto job = prepare_job(context, execution, input[i], resume_record(i), i, services);
            co_await set.spawn(std::move(job), std::to_string(i), timeout);
        }
        while (std::optional<JobOutcome<PhaseValue>> done = co_await set.join_next()) {
            const std::uint64_t index = index_of(done->key);
            std::optional<std::string> error;
            if (auto* value = phase_value<Prepared>(*done)) {
                // A crash comes back as a normal job value, so it has to be looked at before the
                // call, which is empty then.
                if (value->crash) error = std::move(value->crash);
                else if (index < count) prepared[index] = std::move(value->call);
            } else if (auto* task = std::get_if<AgentError>(&done->result)) {
                error = outcome_error_text(std::move(*task));
            } else {
                // A job of this phase gives a Prepared or an error, which leaves the timeout. The
                // slot in `prepared` stays empty, and the second phase passes the call over.
                error = outcome_error_text(JobTimedOut{});
            }
            if (!error) continue;
            if (index < count) entries[index] = Failed{std::move(*error)};
            else unnamed.push_back(std::move(*error));
        }
    }
    // Asked for once all preparations have ended and before the first run job is spawned. A retry
    // finds its runs through the recorded calls.
    services->request_checkpoint_save(context);

    {
        // A sub-agent whose time is up is stopped: nothing reads its run any more.
        std::vector<std::shared_ptr<LaunchResult>> runs(count);
        BoundedJoinSet<PhaseValue> set(executor, limit);
        for (std::size_t i = 0; i < count; ++i) {
            if (!prepared[i]) continue;
            // Kept aside because the prepared pointer is moved into the job on the next line, and
            // a timeout still needs the run to cancel it.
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
    // Only completed runs count. With call 0 completed, call 1 interrupted and call 2 timed out,
    // `written` holds the state of call 0 alone, and calls 1 and 2 are answered further down.
    for (std::optional<Entry>& entry : entries)
        if (auto* success = entry ? std::get_if<Succeeded>(&*entry) : nullptr)
            if (!std::holds_alternative<agent_call_result::Interrupt>(success->outcome))
                written.push_back(std::move(success->run_state));
    // Comes before the answers are saved, since save_failed_result works on the same execution and
    // should meet the merged state.
    merge_batch_states(execution.run_state, written);

    // Walks the slots by index, so the answers are saved in batch order whichever job ended first.
    // A completed run leaves `answer` empty and nothing is saved for it here.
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
        // The answer belongs to the call's first tool call. If saving fails, the handler ends with
        // that error and the later answers are not saved.
        std::expected<void, AgentError> saved =
            co_await save_failed_result(context, execution, input[i].tool_calls.front(), std::move(*answer));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    // These errors have no call to answer, so they are only logged and do not fail the batch.
    for (const std::string& text : unnamed) {
        CORVO_LOG_ERROR("{}{}", log_target, text);
        no_tool_call(no_call);
    }
    co_return NoValue{};
}

}  // namespace corvo::agent_v3::supervisor
