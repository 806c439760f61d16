/*
 * Drives a single tool call as a coroutine that threads one mutable ToolCallModel through
 * creation, confirmation, the tool run and output handling. toolcall_execute owns the record and
 * helpers change it by reference, so a state set deep inside handle_tool_output is the one the
 * caller saves or retries from. Control goes round again when a tool result carries
 * RetryManualConfirm: the confirmation is then settled on a copy of the record before the tool
 * reruns. Storage and transition failures leave as AgentError, while a tool's own failure becomes
 * a failed record whose message is written up as a result. The run state is shared throughout: its
 * queued user messages decline a waiting call, and leaving plan mode replaces its user state.
 */
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "domain/agent_v3/service/toolcall/execution_steps.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/apply/invalid_toolcall_feedback.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>

namespace corvo::agent_v3 {

namespace bj = boost::json;
namespace te = framework::core::tool_error;
namespace ir = framework::core::interrupt_reason;
using framework::core::AgentError;
using framework::core::UserAction;
using framework::core::UserActionDecision;
using framework::tool::JsonToolcallResult;
using framework::tool::ToolcallStatus;

namespace {

using toolcall_steps::internal;

// Supplies the call's thought when the model gave none. Arguments that are not an object, or an
// "explanation" that is missing or not a string, yield an empty string rather than an error.
std::string explanation_of(const bj::value& arguments) {
    if (const auto* o = arguments.if_object())
        if (const auto* e = o->if_contains("explanation"); e && e->is_string()) return std::string(e->get_string());
    return {};
}

// Removes one entry and then the whole meta if nothing else is left: {"reasoning_content":"x"}
// ends as no meta at all, while {"reasoning_content":"x","k":1} keeps k. A meta that is not an
// object stays as it is.
void drop_reasoning(std::optional<bj::value>& meta) {
    if (!meta || !meta->is_object()) return;
    meta->get_object().erase("reasoning_content");
    if (meta->get_object().empty()) meta.reset();
}

// The stored state is reachable only as const, so the flag is changed on a copy that then replaces
// the old value. Without a UserState, or with plan mode already off, nothing is written.
void leave_plan_mode(framework::agent::RunState& run_state) {
    const auto* state = run_state.state.get<UserState>();
    if (!state || !state->plan_mode) return;
    UserState changed = *state;
    changed.plan_mode = false;
    run_state.state = framework::DynData::of(std::move(changed));
}

// Feeds a tracing field only, so a missing chat, missing parameters or a value of another type
// gives an empty string instead of failing the call.
std::string shell_execute_strategy(std::shared_ptr<const ToolcallExecutionContext> ctx) {
    if (!ctx->chat || !ctx->chat->common_params) return {};
    const auto* v = ctx->chat->common_params->if_contains("shell_execute_strategy");
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A string passes through without JSON quotes, any other value is serialized, and null means there
// is no text: "ok" stays ok, while an object becomes its JSON form.
std::optional<std::string> text_for_model(const bj::value& shown) {
    if (shown.is_null()) return std::nullopt;
    if (shown.is_string()) return std::string(shown.get_string());
    return bj::serialize(shown);
}

// What output handling left for execution: the outcome, and the payload of a result that asks
// for the confirmation again.
struct HandledOutput {
    ToolcallOutcome outcome;
    // Set only for RetryManualConfirm; its presence is what sends toolcall_execute round its loop
    // again.
    std::optional<bj::value> retry_payload;
    // Kept for the case where the user declines the repeated confirmation and the first run's
    // result has to be recorded after all.
    FinishedToolResult result;
};

using ToolAnswer = std::expected<framework::tool::ToolResponse, AgentError>;

struct RunSettings {
    // True when the first confirmation check needed no decision from the user; it is passed on
    // with each phase report.
    bool confirmed_without_asking = false;
};

// Turns the tool's answer into a final record state in one of three branches (error, FailResponse,
// SuccessResponse), each of which also reports its phase. The interrupt found in a successful
// answer then decides what is stored: no interrupt or FinishWork saves the record and writes the
// tool-result message, RetryManualConfirm saves the record alone, and any other interrupt is
// handed to the caller with neither done here.
boost::asio::awaitable<std::expected<HandledOutput, AgentError>> handle_tool_output(
    std::shared_ptr<const ToolcallExecutionContext> ctx, ToolCallModel& record, ToolAnswer answer, std::uint64_t elapsed_ms,
    std::optional<bj::value> before_params, bool is_last, framework::agent::RunState& run_state,
    RunSettings settings) {
    const auto report = [&](ToolCallPhaseReport phase) {
        toolcall_steps::report(ctx, record, phase, settings.confirmed_without_asking, elapsed_ms);
    };
    HandledOutput handled;
    std::optional<framework::core::InterruptReason> interrupt;

    if (!answer) {
        auto* tool_error = std::get_if<framework::core::agent_error::ToolError>(&answer.error());
        // Only a ToolError is turned into something the model can read. Any other AgentError ends
        // the call here, before the record changes state.
        if (!tool_error) co_return std::unexpected(std::move(answer.error()));
        // With both agent flags on, an error from "agent_finish" counts as a completed call: a
        // fixed success object takes the place of the tool's answer, both in the record and as the
        // text for the model.
        if (ctx->agent.finish_tool_gate && ctx->agent.tool_trimming && record.name == "agent_finish") {
            bj::object value;
            value["success"] = true;
            value["message"] = "The sub agent has finished its work.";
            bj::value result(std::move(value));
            handled.result.text = bj::serialize(result);
            auto done = record.to_completed(result);
            if (!done) co_return internal(done.error().text());
            report(ToolCallPhaseReport::completed);
        } else {
            std::optional<std::string> bad_json_tool;
            // InvalidParam carries a tool name, which becomes the record's name below; the record
            // of any other tool error is named "unknown". The rename happens before the save, so
            // the stored record and the result message both see it.
            if (const auto* invalid = std::get_if<te::InvalidParam>(&tool_error->value)) bad_json_tool = invalid->tool_name;
            auto feedback = apply::invalid_toolcall_feedback(tool_error->value);
            if (!feedback) co_return std::unexpected(AgentError(std::move(feedback.error())));
            record.name = bad_json_tool ? *bad_json_tool : std::string("unknown");
            auto failed = record.to_failed(std::move(*feedback), std::nullopt);
            if (!failed) co_return internal(failed.error().text());
            report(ToolCallPhaseReport::failed);
        }
    } else if (const auto* fail = std::get_if<framework::tool::FailResponse>(&*answer)) {
        auto failed = record.to_failed(fail->error_message, std::nullopt);
        if (!failed) co_return internal(failed.error().text());
        report(ToolCallPhaseReport::failed);
    } else {
        auto& success = std::get<framework::tool::SuccessResponse>(*answer);
        handled.result.text = text_for_model(success.toolmessage_result);
        handled.result.display_params = success.display_params;
        const bj::value& value = success.original_result;
        // A result need not have this shape. One that does not decode is stored as a plain
        // completion and can carry no interrupt.
        auto decoded = json::from_value<JsonToolcallResult>(value);
        Transition moved;
        ToolCallPhaseReport phase = ToolCallPhaseReport::completed;
        // A failed status moves the record to failed only together with a message. The data goes
        // along, so a tool that failed after some work keeps its details.
        if (decoded && decoded->status == ToolcallStatus::failed && !decoded->error_message.empty()) {
            moved = record.to_failed(decoded->error_message, decoded->data);
            phase = ToolCallPhaseReport::failed;
        } else {
            moved = record.to_completed(value);
            // The kind can be set only after the move, when the state holds a ToolCallCompletion.
            // Testing moved first matters because std::get throws if the variant holds something
            // else.
            if (moved && decoded && decoded->status == ToolcallStatus::partial_success)
                std::get<ToolCallCompletion>(record.state).kind = ToolCallCompletion::Kind::PartialSuccess;
        }
        if (!moved) co_return internal(moved.error().text());
        // The IDE shows the tool's display result only for a call that completed.
        if (phase == ToolCallPhaseReport::completed && !success.display_result.is_null())
            handled.result.display_result = success.display_result;
        report(phase);
        // The interrupt is read from decoded successes alone, so the two failure branches above
        // always end in the finishing path below.
        if (decoded) interrupt = decoded->interrupt;
    }

    const bool finishes = !interrupt || std::holds_alternative<ir::FinishWork>(*interrupt);
    if (finishes) {
        // The record is stored before the message is made, so a failed save ends the call without
        // a tool-result message for a state that was never stored.
        auto saved = co_await ctx->repository->save_tool_call_record(record);
        if (!saved) co_return internal(saved.error().text());
        auto recorded = co_await record_toolcall_result(ctx, before_params, record, run_state, handled.result, is_last);
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        // FinishWork is handed on too: the call is complete, but the caller still learns that the
        // tool asked for the work to end.
        handled.outcome.interrupt = std::move(interrupt);
        co_return handled;
    }
    if (const auto* retry = std::get_if<ir::RetryManualConfirm>(&*interrupt)) {
        // No tool-result message is written here, because the call may run again; recording now
        // would give the model two results for one call. toolcall_execute records this result
        // itself if the user declines the rerun.
        auto saved = co_await ctx->repository->save_tool_call_record(record);
        if (!saved) co_return internal(saved.error().text());
        handled.retry_payload = retry->value;
    }
    handled.outcome.interrupt = std::move(interrupt);
    co_return handled;
}

// The framework's call of the tool with the call's context attached.
boost::asio::awaitable<ToolAnswer> call_framework_tool(std::shared_ptr<const ToolcallExecutionContext> ctx, ToolCallModel record,
                                                       std::string called_name, bool is_root,
                                                       std::optional<framework::core::LLMError> error) {
    framework::tool::BaseToolContext base;
    // Empty ids are left unset, so the tool sees a missing id rather than an empty one.
    if (!ctx->agent.chat_session_id.empty()) base.session_id = ctx->agent.chat_session_id;
    if (!ctx->agent.user_message_id.empty()) base.message_id = ctx->agent.user_message_id;
    base.extensions = ctx->extensions;
    V3ToolCallContext call_context;
    call_context.record = record;
    call_context.current_result = current_toolcall_result(record.state);
    call_context.agent_id = ctx->agent.agent_id;
    call_context.agent_run_id = ctx->agent.agent_run_id;
    call_context.is_root_run = is_root;
    attach_v3_tool_call_context(base, std::move(call_context));
    framework::tool::ToolCallInput input;
    input.context = std::move(base);
    // A call without parameters passes an explicit JSON null, not an empty object.
    input.arguments = record.params ? *record.params : bj::value(nullptr);
    // Set only on the way from stream_error_path; a regular run passes none.
    input.error = std::move(error);
    // The name passed on is the one in the model's call, not record.name, which the error handling
    // may overwrite.
    co_return co_await framework::tool::call_tool(ctx->tool_names, ctx->tool_box, ctx->agent.mode_code, called_name,
                                                  std::move(input));
}

// The run of the tool: Running, saved, shown and reported; the framework's call inside the
// metrics span; output handling.
boost::asio::awaitable<std::expected<HandledOutput, AgentError>> run_tool(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                         ToolCallModel& record,
                                                                         ToolcallInput input,
                                                                         std::optional<bj::value> before_params,
                                                                         framework::agent::RunState& run_state,
                                                                         RunSettings settings) {
    auto& services = *ctx->services;
    auto running = record.to_running();
    if (!running) co_return internal(running.error().text());
    // Running is stored before it is published and reported, so the IDE is not shown a phase that
    // a failed save would have lost.
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return internal(saved.error().text());
    toolcall_steps::publish(ctx, record);
    toolcall_steps::report(ctx, record, ToolCallPhaseReport::running, settings.confirmed_without_asking);

    // The steady clock does not jump with the system time. It starts before the root-run lookup,
    // so the reported milliseconds include that lookup.
    const auto started = std::chrono::steady_clock::now();
    auto root = co_await services.is_root_agent_run();
    if (!root) co_return std::unexpected(std::move(root.error()));

    ToolAnswer answer;
    {
        // The enclosing block ends the span as soon as the tool has answered, which keeps the
        // saving and recording in handle_tool_output out of the measured call.
        auto span = tracing::drelm_span("toolcall_execute", "kesto_corvo_toolcall",
                                        tracing::Fields{
                                            tracing::Field{"toolcall_name", record.name},
                                            tracing::Field{"toolcall_id", record.model_toolcall_id},
                                            tracing::Field{"shell_execute_strategy", shell_execute_strategy(ctx)},
                                        });
        answer = co_await call_framework_tool(ctx, record, input.tool_call.function.name, *root, std::nullopt);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return co_await handle_tool_output(ctx, record, std::move(answer), static_cast<std::uint64_t>(elapsed.count()),
                                          before_params, input.is_last_tool_call, run_state, settings);
}

// The user's decision on a call that waits for it.
enum class Decision { Accepted, Declined };

// A plain acceptance confirms the held record (and ends plan mode for its exit); anything else
// declines the call.
std::expected<Decision, AgentError> approve_held(ToolCallModel& record, framework::agent::RunState& run_state,
                                                 UserActionDecision decision) {
    if (decision != UserActionDecision::Approve) return Decision::Declined;
    if (record.name == "ExitPlanMode") leave_plan_mode(run_state);
    // The record may already be confirmed: when a changed configuration makes the decision
    // unnecessary, check_toolcall_confirmation confirms it itself. A second transition is skipped
    // then. The confirmation is not stored here; run_tool saves the record once it is Running.
    const auto* phase = std::get_if<ToolCallPhase>(&record.state);
    if (!phase || *phase != ToolCallPhase::Confirmed) {
        auto confirmed = record.to_confirmed();
        if (!confirmed) return std::unexpected(AgentError::internal(confirmed.error().text()));
    }
    return Decision::Accepted;
}

// Yields one user action. Queued messages win over the ticket, and a request whose ticket is gone
// registers a new one under the record's id.
boost::asio::awaitable<std::expected<UserAction, AgentError>> next_decision(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                            framework::agent::RunState& run_state,
                                                                            ToolConfirmRequest& request,
                                                                            std::string record_id) {
    // Messages the user sent while the turn ran decline the call at once.
    if (!run_state.message_queue.empty()) {
        // The queue is only looked at, not emptied, so the messages are still there for whoever
        // handles them next.
        UserAction declined;
        declined.decision = UserActionDecision::Reject;
        co_return declined;
    }
    if (!request.ticket) {
        // Decisions arrive through the task, so without one the wait could never end; it becomes
        // an error instead.
        if (!ctx->task) co_return std::unexpected(AgentError::internal("Message channel closed"));
        auto executor = co_await boost::asio::this_coro::executor;
        request.ticket.emplace(ctx->task->register_user_decision(record_id, executor));
    }
    auto decided = co_await request.ticket->wait();
    // A ticket serves one wait. Clearing it makes a later wait on the same request register
    // afresh.
    request.ticket.reset();
    co_return decided;
}

// Waits until a decision settles the call, going round again when a configuration change still
// leaves it to the user. The last action received is left in `action`, and parameters edited by
// the user are written into the record before it is approved.
boost::asio::awaitable<std::expected<Decision, AgentError>> await_decision(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                          ToolCallModel& record,
                                                                          ToolcallInput input,
                                                                          std::optional<bj::value>& before_params,
                                                                          framework::agent::RunState& run_state,
                                                                          ToolConfirmRequest request, UserAction& action) {
    for (;;) {
        // The user's time is not the call's: a batch's time-out waits meanwhile.
        std::shared_ptr<void> held_clock = input.clock ? input.clock->hold() : nullptr;
        auto decided = co_await next_decision(ctx, run_state, request, record.id);
        // Released before the action is handled, so a renewed confirmation check counts against
        // the time-out again.
        held_clock.reset();
        if (!decided) co_return std::unexpected(std::move(decided.error()));
        action = std::move(*decided);
        if (action.payload) {
            // A payload must hold ToolModifyParams here; std::get throws on any other kind.
            const auto& modify = std::get<framework::core::ToolModifyParams>(*action.payload);
            // Only the first edit stores the old parameters: edits from A to B to C leave A in
            // before_params and C in the record. "AskUserQuestion" has its parameters replaced
            // without the old ones being kept.
            if (record.name != "AskUserQuestion" && !before_params) before_params = record.params;
            record.params = modify.params;
        }
        // An action caused by a configuration change is not final: the policy is asked again. If
        // it still wants the user, the new request with its own ticket replaces the old one and
        // the wait restarts; otherwise the action's decision is applied.
        if (action.by_config_change.value_or(false)) {
            auto again = co_await check_toolcall_confirmation(ctx, std::nullopt, input.tool_call, record);
            if (!again) co_return std::unexpected(std::move(again.error()));
            if (auto* waiting = std::get_if<ToolConfirmRequest>(&*again)) {
                request = std::move(*waiting);
                continue;
            }
        }
        co_return approve_held(record, run_state, action.decision);
    }
}

// "ExitPlanMode" that needs no decision leaves plan mode when the IDE runs everything unasked.
boost::asio::awaitable<void> plan_exit_without_asking(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                      framework::agent::RunState& run_state) {
    // Only an internal user, or a chat with evaluation enabled, gets past this point. The
    // evaluation lookup is made just for those who are not internal, and an absent chat counts as
    // not internal.
    const bool internal_user = ctx->chat && ctx->chat->user_info.is_internal.value_or(false);
    if (!internal_user) {
        const bool evaluation = co_await ctx->services->evaluation_enabled(ctx->chat);
        if (!evaluation) co_return;
    }
    auto config = co_await ctx->services->ide_auto_run_config(ctx->chat);
    // With no configuration or any other mode, plan mode stays on, though the call itself still
    // goes ahead.
    if (config && config->confirm_mode == "unsafeAutoRun") leave_plan_mode(run_state);
}

// Handles a call that came with a model error. The record is failed and stored first, then the
// tool is still called with that error, so its answer can shape the final record and the result
// message. Confirmation and the Running phase are left out. The caller must have checked that
// llm_error is set, as it is dereferenced at once.
boost::asio::awaitable<ToolcallExecution> stream_error_path(std::shared_ptr<const ToolcallExecutionContext> ctx, ToolCallModel& record,
                                                            ToolcallInput input,
                                                            framework::agent::RunState& run_state) {
    auto& services = *ctx->services;
    auto failed = record.to_failed(input.llm_error->text(), std::nullopt);
    if (!failed) co_return internal(failed.error().text());
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return internal(saved.error().text());
    auto root = co_await services.is_root_agent_run();
    if (!root) co_return std::unexpected(std::move(root.error()));
    ToolAnswer answer = co_await call_framework_tool(ctx, record, input.tool_call.function.name, *root, input.llm_error);
    RunSettings settings;
    // The elapsed time is given as 0, as this path does not measure the tool. Only the outcome is
    // returned afterwards, so a retry payload starts no new confirmation here.
    auto handled = co_await handle_tool_output(ctx, record, std::move(answer), 0, std::nullopt, input.is_last_tool_call,
                                               run_state, settings);
    if (!handled) co_return std::unexpected(std::move(handled.error()));
    co_return std::move(handled->outcome);
}

}  // namespace

// Registers the call, settles whether it may run, then loops over run_tool until a result is final
// or the user declines. `taken` follows the latest user decision and leaves with the outcome; it
// stays unset when nobody was asked.
boost::asio::awaitable<ToolcallExecution> toolcall_execute(std::shared_ptr<const ToolcallExecutionContext> ctx, ToolcallInput input,
                                                           framework::agent::RunState& run_state) {
    // A reference into input, which lives in the coroutine frame. Moving the tool call away before
    // record.params is set would leave the record with emptied arguments.
    const bj::value& arguments = input.tool_call.function.arguments;
    std::string thought = input.thought.empty() ? explanation_of(arguments) : input.thought;

    auto created = co_await ctx->repository->create_tool_call_record(input.tool_call);
    if (!created) co_return internal(created.error().text());
    ToolCallModel record = std::move(*created);
    record.thought = std::move(thought);
    record.params = arguments;
    // The record gets its thought and parameters into the store before anything is decided,
    // because the skip of a declined call works on the stored record and not on this copy.
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return internal(saved.error().text());
    if (input.reasoning_content.empty()) drop_reasoning(record.meta);

    // A call with a model error branches off before the confirmation, so the user is not asked
    // about it.
    if (input.llm_error) co_return co_await stream_error_path(ctx, record, input, run_state);

    std::optional<bj::value> before_params;
    RunSettings settings;
    // The decision the call runs by, when the user was asked.
    std::optional<UserAction> taken;
    {
        // No payload on the first check; only the retry below passes what the tool handed back.
        auto answer = co_await check_toolcall_confirmation(ctx, std::nullopt, input.tool_call, record);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (auto* request = std::get_if<ToolConfirmRequest>(&*answer)) {
            std::expected<Decision, AgentError> decision;
            if (input.user_decision) {
                // Decided before this run (a resumed run): the decision stands in for the wait.
                request->ticket.reset();
                UserAction given;
                given.decision = *input.user_decision;
                given.source = framework::core::UserActionSource::UserDecision;
                taken = given;
                decision = approve_held(record, run_state, given.decision);
            } else {
                UserAction action;
                decision =
                    co_await await_decision(ctx, record, input, before_params, run_state, std::move(*request), action);
                taken = action;
            }
            if (!decision) co_return std::unexpected(std::move(decision.error()));
            // The tool has not run in this case, so the skip supplies the tool-result message. The
            // user's action is attached only if the skip itself succeeded.
            if (*decision == Decision::Declined) {
                ToolcallExecution skipped = co_await apply_user_decision_to_toolcall(ctx, input.tool_call, run_state,
                                                                                     input.is_last_tool_call);
                if (skipped) skipped->user_action = std::move(taken);
                co_return skipped;
            }
        } else {
            settings.confirmed_without_asking = true;
            if (record.name == "ExitPlanMode") co_await plan_exit_without_asking(ctx, run_state);
        }
    }

    for (;;) {
        auto handled = co_await run_tool(ctx, record, input, before_params, run_state, settings);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
        // Without a payload handle_tool_output has dealt with the record for good, and its outcome
        // is the call's outcome.
        if (!handled->retry_payload) {
            handled->outcome.user_action = taken;
            co_return std::move(handled->outcome);
        }

        // The tool asked for the confirmation again.
        ToolCallModel fresh = record;
        // The check resets the record it is given to PendingConfirmation, so it works on the copy.
        // `record` keeps the finished state of the run just made, which is needed if the user now
        // declines.
        auto again = co_await check_toolcall_confirmation(ctx, std::move(handled->retry_payload), input.tool_call, fresh);
        if (!again) co_return std::unexpected(std::move(again.error()));
        if (auto* request = std::get_if<ToolConfirmRequest>(&*again)) {
            UserAction action;
            auto decision =
                co_await await_decision(ctx, fresh, input, before_params, run_state, std::move(*request), action);
            // The repeated confirmation replaces the earlier decision, so the outcome reports the
            // last one taken.
            taken = action;
            if (!decision) co_return std::unexpected(std::move(decision.error()));
            if (*decision == Decision::Declined) {
                // Declining the rerun does not undo the first run: its record and result stand,
                // and the message held back earlier is written now.
                auto stored = co_await ctx->repository->save_tool_call_record(record);
                if (!stored) co_return internal(stored.error().text());
                auto recorded = co_await record_toolcall_result(ctx, before_params, record, run_state,
                                                                std::move(handled->result), input.is_last_tool_call);
                if (!recorded) co_return std::unexpected(std::move(recorded.error()));
                // A fresh outcome carries no interrupt, so the tool's request for another
                // confirmation does not reach the caller after the user has refused it.
                ToolcallOutcome declined;
                declined.user_action = std::move(taken);
                co_return declined;
            }
        }
        // The confirmed copy becomes the record, and the next pass runs the tool with it.
        record = std::move(fresh);
    }
}

}  // namespace corvo::agent_v3
