/*
 * Decides after each step of a plan run whether to go on, finish or fail, and supplies the log
 * text, telemetry and per-step limits around that decision. decide_guideline_step updates the
 * caller's counters and turns a step outcome into a verdict; failures are built by failed. The
 * counters carry over from step to step, so the same object must be passed throughout a run.
 */
#include "domain/plan/guideline_run.hpp"

#include "domain/plan/util/plan_utils.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::plan {

using task::TaskExecError;

namespace {

std::uint8_t exception_kind_of(const TaskExecError& error) {
    if (error.kind == TaskExecError::Kind::TaskCanceled) return 2;
    if (error.kind == TaskExecError::Kind::LLMRemoteError && error.code == 987) return 1;
    return 0;
}

// A remote error with code 3005 leaves exception_kind untouched instead of classifying it. The
// kind is worked out before the error is moved into the verdict.
GuidelineVerdict failed(TaskExecError error) {
    GuidelineVerdict verdict;
    verdict.next = GuidelineVerdict::Next::fail;
    const bool overloaded = error.kind == TaskExecError::Kind::LLMRemoteError && error.code == 3005;
    if (!overloaded) verdict.exception_kind = exception_kind_of(error);
    verdict.error = std::move(error);
    return verdict;
}

}  // namespace

// A successful step raises turn_count and a failed one error_count, so retries do not use up
// turns.
GuidelineVerdict decide_guideline_step(GuidelineCounters& counters,
                                       const std::expected<GuidelineStep, TaskExecError>& outcome,
                                       std::uint64_t prompt_too_long_compress_num, std::uint8_t current_set) {
    GuidelineStep step;
    if (outcome) {
        step = *outcome;
        // The grant is assigned, not added, so being granted again does not extend the run
        // further.
        if (step.extra_turns_granted) counters.extra_turns = granted_extra_turns;
        ++counters.turn_count;
        // The limit applies only to a step that wants to go on. With max_turn 10 and no extra
        // turns, a tenth step that asks to continue fails, while one that is done finishes
        // normally.
        if (step.should_continue && !step.stop && counters.turn_count >= counters.max_turn + counters.extra_turns) {
            auto verdict = failed(TaskExecError::of(TaskExecError::Kind::ExceedTurnsLimit));
            verdict.run_finish_step = true;
            verdict.max_turn_exceeded = true;
            return verdict;
        }
    } else {
        const auto& error = outcome.error();
        ++counters.error_count;
        if (error.kind == TaskExecError::Kind::PromptTooLong) {
            // Values 0 to 2 allow a retry; from 3 on the run ends, and the error is reported under
            // a different kind.
            if (prompt_too_long_compress_num > 2) {
                CORVO_LOG_ERROR("prompt too long error again, stop plan");
                return failed(TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit, "prompt too long"));
            }
            CORVO_LOG_INFO("retry prompt too long");
            step = GuidelineStep{true, false, current_set, false};
        } else if (error.kind == TaskExecError::Kind::LLMInvalidJSONError && counters.error_count < 6) {
            // error_count was already raised and includes errors of every kind, so invalid JSON is
            // retried while it is among the first five errors and fails from the sixth on.
            step = GuidelineStep{true, false, current_set, false};
        } else {
            return failed(error);
        }
    }
    GuidelineVerdict verdict;
    // stop wins over should_continue. A finished run keeps current_set, whatever set the step
    // asked for next.
    if (!step.should_continue || step.stop) {
        verdict.next = GuidelineVerdict::Next::finish;
        verdict.run_finish_step = true;
        verdict.toolcall_set = current_set;
        return verdict;
    }
    verdict.toolcall_set = step.next_toolcall_set;
    return verdict;
}

// Any value other than the condense set reads as "Standard".
std::string_view toolcall_set_debug_text(std::uint8_t set) {
    return set == condense_shallow_memento_toolcall_set ? "WithCondenseShallowMemento" : "Standard";
}

// For tools a and b the line ends in list: ["a", "b"]; names are quoted but not escaped.
std::string toolcall_set_change_line(std::uint8_t from, std::uint8_t to, const std::vector<std::string>& tool_names) {
    std::string line = "plan continue, change toolcall set: from ";
    line += toolcall_set_debug_text(from);
    line += " to ";
    line += toolcall_set_debug_text(to);
    line += ", list: [";
    for (std::size_t i = 0; i < tool_names.size(); ++i) {
        if (i) line += ", ";
        line += '"' + tool_names[i] + '"';
    }
    line += "]";
    return line;
}

void report_guideline_step(telemetry::DrelmEvent started, const telemetry::DrelmEventContext& context,
                           telemetry::PlanDrelmEventParams payload, const telemetry::PlanTokenUsageMetrics& metrics,
                           const std::optional<TaskExecError>& error) {
    payload.error = error ? task::task_error_kind_name(*error) : std::string();
    // The start time is read here because started is moved away in the next call.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started.start());
    telemetry::end_drelm_event_with_metrics(std::move(started), context, telemetry::DrelmName::task_plan_finish,
                                            payload, metrics);
    CORVO_LOG_INFO("plan finish cost: {}ms", elapsed.count());
}

// The first match wins, so a "*" entry hides those after it. Other entries match anywhere within
// the model name. The pointer refers into entries and is valid only while that vector is
// unchanged.
const dynamic_config::DynamicAgenticFlowConfigMatch* match_agentic_flow_config(
    const std::vector<dynamic_config::DynamicAgenticFlowConfigMatch>& entries, std::string_view model_name) {
    for (const auto& entry : entries)
        if (entry.model == "*" || model_name.find(entry.model) != std::string_view::npos) return &entry;
    return nullptr;
}

// No value means that no entry matched or that the entry sets no limit.
std::optional<std::uint64_t> left_turns_for_step(const dynamic_config::DynamicAgenticFlowConfigMatch* match,
                                                 std::uint64_t turn_count) {
    if (!match || !match->max_left_turns) return std::nullopt;
    return steps_to_next_boundary(turn_count, *match->max_left_turns);
}

}  // namespace corvo::plan
