// The calls of the loop's reply: their arguments repaired and parsed, each call handled (its plan
// item, confirmation, run and results), and the plan values sent to the IDE.
#include "domain/plan/client_loop/loop_pass.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/plan/client_loop/patch_items.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "domain/run_policy/policy_helpers.hpp"
#include "infrastructure/util/object_id.hpp"

#include <chrono>
#include <set>
#include <string_view>

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using agent_v3::AgentType;
using framework::core::UserAction;
using framework::core::UserActionDecision;
using toolcall::ToolcallStatus;

namespace {

// Makes `held` equal to `wanted`, whether it changed. A streamed text mostly grows: only its new
// tail is copied then.
bool follow_text(std::string& held, const std::string& wanted) {
    // process_call raises a record's revision when this returns true, so an equal text must report
    // no change, or the IDE would be sent the same item again.
    if (held == wanted) return false;
    // With "ab" held and "abcd" wanted, the append starts at position 2 and copies "cd". A text
    // that was rewritten instead of extended fails the prefix test and is copied whole.
    if (std::string_view(wanted).starts_with(held)) held.append(wanted, held.size());
    else held = wanted;
    return true;
}

std::string_view call_status_name(CallStatus s) {
    switch (s) {
        case CallStatus::UnConfirmed: return "UnConfirmed";
        case CallStatus::Confirmed: return "Confirmed";
        case CallStatus::InProgress: return "InProgress";
        case CallStatus::Completed: return "Completed";
        case CallStatus::Skipped: return "Skipped";
        case CallStatus::Failed: return "Failed";
        case CallStatus::AutoRunConfigChange: return "AutoRunConfigChange";
    }
    return "Unknown";
}

// Stands in for a tool's own result when a complete reply cannot be read or when handle_call
// returns an error. `data` is an empty object and not null, so code that looks for a key inside it
// simply finds none.
bj::value failed_result(std::string message) {
    bj::object r;
    r["status"] = "failed";
    r["error_message"] = std::move(message);
    r["data"] = bj::object();
    r["images"] = nullptr;
    r["is_truncated"] = nullptr;
    r["render"] = nullptr;
    r["interrupt"] = nullptr;
    return r;
}

// Extraction, the skip test for unread arguments, process_call and the start report all depend on
// this one list. A tool missing from it has its arguments left unread until they are complete and
// gets no streaming hook.
bool writes_while_streaming(std::string_view name) {
    return name == "write_to_file" || name == "write_to_product_document";
}

}  // namespace

// ---- the reply's calls ----

template <class T>
asio::awaitable<TurnResult<T>> LoopPass::repair_llm_json(std::string text, bool is_finish) {
    // The scope of a model repair is built only for a complete reply that does not read locally.
    auto local = read_model_json_locally<T>(text);
    // A text that reads locally returns here, so the model is asked only when the local reading
    // failed.
    if (local) co_return std::move(*local);
    // While the reply still streams, unreadable text is expected to be merely unfinished, so the
    // error goes back without a model repair.
    if (!is_finish) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, local.error().text));
    ModelRepairScope repair;
    repair.models = services_.models;
    if (scope_.model) repair.model = *scope_.model;
    if (scope_.agent_context) repair.context = *scope_.agent_context;
    repair.agent_type = agent_type_;
    repair.user_message_id = scope_.msg_id;
    if (scope_.chat_context) repair.token = scope_.chat_context->child_cancellation_token();
    repair.timeout = options_.repair_timeout;
    auto reading = read_model_json<T>(std::move(repair), std::move(text), is_finish);
    co_return co_await std::move(reading);
}

// Turns the reply so far into calls in one of three ways: a non-native reply is parsed as one JSON
// text, a native reply without calls becomes a plain answer, and native calls are read one by one
// through a cache. `nothing` is set only for an empty non-native text. extracted_from_ is filled
// only by the native calls, so when it is empty the caller knows that no call may be taken over
// next time.
asio::awaitable<TurnResult<PlanItemLLMResponse>> LoopPass::extract_calls(bool is_finish, bool& nothing) {
    nothing = false;
    extracted_from_.clear();
    if (!scope_.native) {
        if (reply_.text.empty()) {
            nothing = true;
            co_return PlanItemLLMResponse();
        }
        auto reading = repair_llm_json<PlanItemLLMResponse>(reply_.text, is_finish);
        co_return co_await std::move(reading);
    }
    if (reply_.calls.empty()) {
        // The answer so far, parsed last time, holds the reply's text as it was then: it takes only
        // what the text added since (its calls are replaced by these once they are processed).
        std::string text;
        // One call without a name is taken as the earlier plain answer. Otherwise follow_text
        // starts from an empty string and copies the whole text.
        if (calls_.size() == 1 && calls_[0].name.empty()) text = std::move(calls_[0].thought);
        follow_text(text, reply_.text);
        co_return plain_answer_response(std::move(text), is_finish, values_->finish_tool);
    }
    std::vector<ParsedToolcall> calls;
    std::vector<ParsedFrom> parsed_from;
    std::vector<std::size_t> taken_over;  // calls of `calls_` moved in once nothing can fail
    const std::vector<StreamedToolcall>& snapshot = reply_.calls;
    // Slot i caches the arguments of call i, so the cache must cover the whole snapshot before the
    // loop indexes it. It only grows here, which keeps what earlier passes read.
    if (parsed_args_.size() < snapshot.size()) parsed_args_.resize(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        bj::value params = bj::object();
        const std::string& arguments = snapshot[i].arguments;
        auto& cached = parsed_args_[i];
        // Records the name and the length of the arguments this call is built from; no length
        // means that they were not read. A call "x" with 120 bytes read gives ("x", 120), and the
        // same call left unread gives ("x", nullopt).
        parsed_from.emplace_back(snapshot[i].name, std::nullopt);
        // Arguments only grow: the same length is the same text, read before.
        if (cached && cached->first == arguments.size()) {
            parsed_from.back().second = arguments.size();
            // The name must match as well as the length, since map_native_call works from both the
            // name and the parameters.
            if (i < calls_parsed_from_.size() && calls_parsed_from_[i] == parsed_from.back()) {
                // `calls_` holds this very call; the first call's thought is the reply's text so far.
                taken_over.push_back(i);
                // An empty placeholder keeps the positions aligned with the reply; the loop over
                // `taken_over` fills it in.
                calls.emplace_back();
                continue;
            }
            // The text was parsed before, but `calls_` does not hold a call built from this name
            // and length, so only the mapping is done again.
            params = cached->second;
        } else if (!is_finish && i + 1 == snapshot.size() && !writes_while_streaming(snapshot[i].name)) {
            // The call still being written runs only once complete; only the tools that write while
            // their arguments stream need its partial parameters.
        } else if (!arguments.empty()) {
            // `snapshot`, `arguments` and `cached` refer to members across this wait, so neither
            // reply_.calls nor parsed_args_ may be resized until it is over.
            auto reading = repair_llm_json<bj::value>(arguments, is_finish);
            auto read = co_await std::move(reading);
            if (!read) co_return std::unexpected(std::move(read.error()));
            params = std::move(*read);
            // Replaces the entry for the shorter text. The parameters are copied here because the
            // mapping below moves them away.
            cached.emplace(arguments.size(), params);
            parsed_from.back().second = arguments.size();
        }
        // Only the first call carries the reply's text as its thought; the others get an empty
        // one, so the text is not repeated on every call.
        calls.push_back(map_native_call(snapshot[i].name, std::move(params), i == 0 ? reply_.text : std::string(),
                                        values_->function_maps));
    }
    for (std::size_t i : taken_over) {
        calls[i] = std::move(calls_[i]);
        // It holds the reply's text as it was then, which the text now goes on from.
        if (i == 0) follow_text(calls[i].thought, reply_.text);
    }
    // Without this, another extraction made before `calls_` is filled again could match these
    // entries and take over calls that were already moved out.
    if (!taken_over.empty()) calls_parsed_from_.clear();  // `calls_` gave its calls away
    extracted_from_ = std::move(parsed_from);
    PlanItemLLMResponse response;
    response.toolcalls = std::move(calls);
    co_return response;
}

// Tells whether an output would leave the handled state as it is: it must add neither text nor
// reasoning, and its deltas must all extend the last call, whose arguments are not read before
// they are complete. Any doubt about the state of the last handling gives false.
bool LoopPass::only_lengthens_unread_arguments(const adapter::OutputEvent& output) const {
    if (!scope_.native || !output.response.empty() || (output.reasoning_content && !output.reasoning_content->empty()))
        return false;
    if (!output.tool_calls || output.tool_calls->empty() || reply_.calls.empty()) return false;
    const std::size_t last = reply_.calls.size() - 1;
    const StreamedToolcall& call = reply_.calls[last];
    // A filled entry keeps a name it has; the deltas add to its arguments only.
    if (!call.filled || call.name.empty()) return false;
    for (const auto& delta : *output.tool_calls)
        if (delta.index != last) return false;
    // The last handling saw this call unread, every call before it handled.
    if (calls_.size() != reply_.calls.size() || calls_parsed_from_.size() != reply_.calls.size()) return false;
    // With three calls, `last` is 2: entry 2 must carry the same name and no length, and the next
    // line asks that exactly calls 0 and 1 have been executed.
    if (calls_parsed_from_[last] != ParsedFrom(call.name, std::nullopt)) return false;
    if (values_->executed != last || values_->values.size() <= last) return false;
    // Both names are tested because extract_calls decides by the name as written, while
    // process_call decides by the resolved name kept in the record.
    return !writes_while_streaming(call.name) && !writes_while_streaming(values_->values[last].tool_name);
}

// Handles the reply as it stands, both while it streams and once it is complete. It extracts the
// calls, may add a diagnostics call behind a finish, stores the calls, processes those not yet
// executed in order and then sends the changed items. The outcome returned is the last one that
// carries a finish summary, or none.
asio::awaitable<TurnResult<std::optional<CallOutcome>>> LoopPass::repair_tool_params(bool is_finish) {
    // The reasoning belongs to the reply as a whole and is kept on the first record, from which
    // process_call copies it into the plan item.
    follow_text(values_->value_at(0).reasoning, reply_.reasoning);
    bool nothing = false;
    auto extracting = extract_calls(is_finish, nothing);
    TurnResult<PlanItemLLMResponse> extracted = co_await std::move(extracting);
    // An empty reply has no call to process, but changed items may still wait to be sent.
    if (nothing) {
        co_await emit_all();
        co_return std::optional<CallOutcome>();
    }
    // Only calls given by extract_calls as they stand are known by what they were parsed from.
    std::vector<ParsedFrom> parsed_from = extracted ? std::exchange(extracted_from_, {}) : std::vector<ParsedFrom>();
    // With the hint enabled, this kind of error on a complete reply becomes a call named "unknown"
    // that carries the message. It then takes the normal path through process_call, and the turn
    // does not end with an error.
    if (!extracted && extracted.error().kind == TaskExecError::Kind::LLMInvalidJSONShouldFixError && is_finish &&
        invalid_json_hint_) {
        bj::object params;
        params["intent"] = "FixJsonNextRound";
        params["content"] = extracted.error().message;
        PlanItemLLMResponse hint;
        hint.toolcall = ParsedToolcall{"unknown", "", std::move(params)};
        extracted = std::move(hint);
    }
    if (!extracted) {
        // An error in the middle of the stream leaves the records untouched; only a complete reply
        // turns it into a failed result below.
        if (!is_finish) co_return std::unexpected(std::move(extracted.error()));
        CORVO_LOG_ERROR("plan repair json error: {}, is finish: true, user_message_id: {}, task_id: {}",
                        task::display_text(extracted.error()), scope_.user_message_id, scope_.task_id);
        // The failure is shown on the first call not yet executed, if that call already has a
        // record. Raising the revision makes the emit_all below send that record again when it
        // holds a plan item.
        if (values_->executed < values_->values.size())
        {
            auto& current = values_->values[values_->executed];
            current.result = failed_result(task::display_text(extracted.error()));
            ++current.revision;
        }
        co_await emit_all();
        co_return std::unexpected(std::move(extracted.error()));
    }
    PlanItemLLMResponse response = std::move(*extracted);
    if (is_finish) response.assistant = agent_name_;
    // Must be worked out before the next line, which moves the response away. It is true only for
    // a reply that gave one call outside a list of calls.
    const bool single = !response.toolcalls && response.toolcall;
    std::vector<ParsedToolcall> calls = response_calls(std::move(response));
    bool finishing = false;
    if (single) {
        // The run's finish tool counts under its own name even when the turn's tools do not
        // resolve it. Any other unresolved name becomes "unknown" before it is tested for
        // finishing.
        const std::string& written = calls.front().name;
        const std::string name =
            tools_->resolve(written).value_or(written == values_->finish_tool ? written : "unknown");
        finishing = is_finishing_tool_name(name);
    }
    const bool builder_agent = agent_type_ == AgentType::builder || agent_type_ == AgentType::builder_with_mcp;
    // The conditions at hand are tested first, and the settings are awaited only if these hold.
    // lint_fix_done limits the diagnostics call to one, and a reply still streaming never gets
    // one.
    bool lint_fix = finishing && is_finish && !values_->lint_fix_done && !no_files_edited(values_->edited_files) &&
                    builder_agent;
    if (lint_fix) {
        auto asking = lint_after_finish_allowed();
        lint_fix = co_await std::move(asking);
    }
    if (lint_fix) {
        CORVO_LOG_INFO(
            "[PlanServiceV2] Task is finished but we need to get diagnostics since there are some files edited, "
            "files: {}",
            values_->edited_files.size());
        // One request is made per range, so a file with two separate ranges appears twice.
        bj::array requests;
        for (const auto& [path, ranges] : values_->edited_files)
            for (const auto& r : ranges) {
                bj::object range;
                // The record counts lines and columns from 0 and the request counts from 1: a
                // range from 0,0 to 1,2 is sent as 1,1 to 2,3.
                range["startLineNumber"] = r.start_line + 1;
                range["startColumn"] = r.start_column + 1;
                range["endLineNumber"] = r.end_line + 1;
                range["endColumn"] = r.end_column + 1;
                bj::object one;
                one["uri"] = path;
                one["range"] = std::move(range);
                requests.push_back(std::move(one));
            }
        // Appended behind the finish call, the diagnostics call is processed after it in the loop
        // below. Without a request nothing is added and lint_fix_done stays false.
        if (!requests.empty()) {
            calls.push_back(ParsedToolcall{"special_get_diagnostics_after_finish", "", std::move(requests)});
            values_->lint_fix_done = true;
            values_->diagnostics_marker = DiagnosticsMarker{scope_.model ? scope_.model->model_name : std::string()};
            // Slot 1 holds the number of edited files. Slot 0 is set to 1, the value process_call
            // looks for before it writes the files and diagnostics found into slots 2 and 3.
            values_->diagnostics_progress =
                DiagnosticsProgress{1, values_->edited_files.size(), 0, 0, values_->counters.diagnostics_runs.load() + 1,
                                    0, 0, 0};
        }
    }
    std::optional<CallOutcome> kept;
    // The calls and what they were parsed from are replaced together, because extract_calls
    // matches them by index. An empty second list means that none of these calls can be taken
    // over.
    calls_ = std::move(calls);
    calls_parsed_from_ = std::move(parsed_from);
    // Starts behind the calls that earlier passes executed: with 2 of 4 executed, only calls 2 and
    // 3 are taken up. process_call advances the count itself, one call at a time.
    for (std::size_t i = values_->executed; i < calls_.size(); ++i) {
        // Kept under the call's index, so a later pass replaces the copy with the longer form of
        // the same call.
        if (tools_->continues_after_output_limit(calls_[i].name)) values_->output_limit_calls[i] = calls_[i];
        auto processing = process_call(i, is_finish);
        auto processed = co_await std::move(processing);
        if (!processed) co_return std::unexpected(std::move(processed.error()));
        // Outcomes without a finish summary are dropped here; when several calls have one, the
        // last replaces the earlier ones.
        if (*processed && (*processed)->finish_summary) kept = std::move(*processed);
    }
    co_await emit_all();
    co_return kept;
}

// The tests run in order of precedence. A user setting that is off ends the matter except for the
// ui_builder agents, then the environment variable forces the read, and only after that can the
// model's own configuration turn it off.
asio::awaitable<bool> LoopPass::lint_after_finish_allowed() {
    // Stays on when there is no configuration service or agent context, and when reading the
    // configuration fails.
    bool lint_on = true;
    if (services_.configuration && scope_.agent_context) {
        auto reading = services_.configuration->get_conf_by_user_id(*scope_.agent_context,
                                                                    scope_.agent_context->user_info.user_id);
        auto read = co_await std::move(reading);
        if (read)
            lint_on = read->configuration.lint_error_autofix.enabled;
        else
            CORVO_LOG_ERROR("get user configuration failed: {}", read.error().text());
    }
    const bool ui_builder = agent_type_ == AgentType::ui_builder || agent_type_ == AgentType::ui_builder_requirement ||
                            agent_type_ == AgentType::ui_builder_project_preparation ||
                            agent_type_ == AgentType::ui_builder_coding;
    if (!lint_on && !ui_builder) co_return false;
    // Only the exact text "true" forces the read. It overrides the model's switch below but not
    // the user's setting above.
    if (base::read_env_var(base::env::force_lint_error_fix_once_after_finish) == std::optional<std::string>("true"))
        co_return true;
    const bool disabled = scope_.model && scope_.model->extra_config &&
                          scope_.model->extra_config->v2_disable_lint_error_after_finish.value_or(false);
    co_return !disabled;
}

// Works in two stages. Every pass first brings the call's record up to date with what the reply
// holds; the call is then run, once, when it is complete and its turn has come. An empty outcome
// means that the call did not run in this pass or that its handling failed, while an error ends
// the processing of the whole reply.
asio::awaitable<TurnResult<std::optional<CallOutcome>>> LoopPass::process_call(std::size_t index, bool is_finish) {
    const std::vector<ParsedToolcall>& calls = calls_;
    if (index >= calls.size())
        co_return std::unexpected(TaskExecError::system("tool call index " + std::to_string(index) + " past the " +
                                                        std::to_string(calls.size()) + " calls of the reply"));
    const ParsedToolcall& parsed = calls[index];
    const auto resolved = tools_->resolve(parsed.name);
    // A name the tools do not resolve is kept as written, so the record and the failure still show
    // what the model asked for.
    const std::string& name = resolved ? *resolved : parsed.name;
    // A call followed by another one has ended, even while the reply streams. Of three calls, 0
    // and 1 are complete at once and 2 only when the reply is finished.
    const bool complete = index + 1 < calls.size() || is_finish;

    // The call's value record; only what changed is written.
    PlanValueRecord& value = values_->value_at(index);
    // Made once and kept over later passes: emitted_, the plan item and the confirmation all find
    // the call by this id.
    if (value.id.empty()) value.id = util::new_object_id();
    if (!value.plan_item) {
        chat::MessagePlanItem item;
        item.id = value.id;
        item.agent_run_id = scope_.task_id;
        item.tool_call_info.id = value.id;
        value.plan_item = std::move(item);
        ++value.revision;
    }
    auto& shown = value.plan_item->tool_call_info;
    // A raised revision is what makes emit_all send the item again, so it rises only where
    // something shown has changed.
    if (follow_text(value.plan_item->thought, parsed.thought)) ++value.revision;
    if (value.tool_name != name) {
        value.tool_name = name;
        shown.name = name;
        ++value.revision;
    }
    // The parameters are kept twice, in the record for this comparison and in the plan item for
    // the IDE, and both must be set together.
    if (value.params != parsed.params) {
        value.params = parsed.params;
        shown.params = parsed.params;
        ++value.revision;
    }
    if (follow_text(value.plan_item->reasoning_content, value.reasoning)) ++value.revision;
    // Leaves an empty object in place and replaces anything else. The revision does not rise,
    // because emit sends the plan item and not this field.
    if (!value.result.is_object() || !value.result.get_object().empty()) value.result = bj::object();
    // Only the tools that write while their arguments stream have a streaming hook.
    const bool streams = writes_while_streaming(name);
    // A write is reported once, when it is first seen, however often it is taken up while it streams.
    if (streams && !value.reported) {
        // Set whether or not the tools resolve the name, though only a resolved name gets an
        // event.
        value.reported = true;
        if (resolved) report_tool_call(ToolCallEventKind::run, call_analytics(name, value.id, parsed.params),
                                       std::nullopt, std::nullopt, std::nullopt);
    }
    if (!complete) {
        if (streams) {
            // The last argument is 1 while the parameters are still partial; the call further down
            // passes 0 once they are complete.
            auto streaming = tools_->stream_params(scope_, value.id, name, parsed.params, 1);
            co_await std::move(streaming);
        }
        co_return std::optional<CallOutcome>();
    }
    // Complete calls run strictly in order. When the handling of call 2 fails, the executed count
    // stays at 2, so call 3 stops here and does not run ahead of it.
    if (index != values_->executed) co_return std::optional<CallOutcome>();
    // A copy, so that it can carry the resolved name while `calls_` keeps the call as it was
    // extracted.
    ParsedToolcall call = parsed;
    call.name = name;
    if (streams) {
        auto streaming = tools_->stream_params(scope_, value.id, name, call.params, 0);
        co_await std::move(streaming);
    }
    run_policy::RunModeResolution run_modes;
    // For a streaming write or an unresolved name the run modes stay empty, and report_call_start
    // then leaves the policy's values as they are.
    if (!streams && resolved) {
        auto resolving = services_.confirmation->resolve_auto_run_config(scope_, name);
        run_modes = co_await std::move(resolving);
    }

    DuplicateGuardSettings guard;
    // Without a model configuration the guard keeps its default settings.
    if (scope_.model && scope_.model->extra_config) {
        guard.configured = true;
        guard.max_duplicated_tool_calls = scope_.model->extra_config->max_duplicated_tool_calls;
        guard.stop = scope_.model->extra_config->stop_duplicated_tool_calls.value_or(false);
        guard.reminder = scope_.model->extra_config->enable_duplicated_tool_calls_reminder.value_or(false);
    }
    // The call is compared with those dispatched before it; it joins that list only after it was
    // handled. A stop verdict ends the turn before the user is asked or anything is run.
    const DuplicateGuardVerdict verdict = check_duplicate_calls(guard, values_->dispatched, call.name, call.params);
    if (verdict.stop_threshold)
        co_return std::unexpected(TaskExecError::stop_dup_tool_call(*verdict.stop_threshold));

    auto handling = handle_call(index, call, std::move(run_modes));
    auto handled = co_await std::move(handling);
    // A failed handling does not end the turn: its error becomes the call's result. The call is
    // not counted as executed or dispatched, and no message is saved for it.
    if (!handled) {
        CORVO_LOG_ERROR("Dispatch tool failed: {}", task::display_text(handled.error()));
        // Looked up again and not taken from `value`, because the list of records may have changed
        // during the waits above.
        PlanValueRecord& failed = values_->value_at(index);
        failed.result = failed_result(task::display_text(handled.error()));
        ++failed.revision;
        if (failed.plan_item) failed.plan_item->tool_call_info.result = failed.result;
        co_return std::optional<CallOutcome>();
    }
    handled->diagnostics_count = 0;
    if (handled->diagnostics) {
        const DiagnosticsOutcome& read = *handled->diagnostics;
        if (read.read && values_->diagnostics_progress && (*values_->diagnostics_progress)[0] == 1) {
            // Counts distinct files, with a missing uri taken as an empty name. Two diagnostics in
            // one file and one in another give 2 in slot 2 and 3 in slot 3.
            std::set<std::string> files;
            for (const auto& r : read.records) files.insert(r.uri.value_or(""));
            (*values_->diagnostics_progress)[2] = files.size();
            (*values_->diagnostics_progress)[3] = read.records.size();
            handled->diagnostics_count = read.records.size();
        }
        if (values_->diagnostics_marker) values_->diagnostics_marker->read = read.read ? "true" : "false";
    }
    // A diagnostics call that found nothing, or could not be read, returns here. It is not counted
    // as executed or dispatched and leaves no message in the history.
    if (call.name == "special_get_diagnostics_after_finish" && handled->diagnostics_count == 0)
        co_return std::optional<CallOutcome>(std::move(*handled));
    values_->dispatched.push_back(DispatchedCall{call.name, call.params});
    ++values_->executed;

    ToolResultInput input;
    input.native = scope_.native;
    input.invoked_by = agent_name_;
    input.thought = call.thought;
    input.tool_name = call.name;
    input.params = call.params;
    // `calls_` can hold a call that the reply's native list does not, such as a plain answer, so
    // the index is checked before the native id and name are taken.
    if (scope_.native && index < reply_.calls.size()) {
        input.native_id = normalize_tool_call_id(reply_.calls[index].id);
        input.native_name = reply_.calls[index].name;
    }
    input.extra_info = reply_.extra_info;
    // The last entry is this very call, which record_executed_call added while handle_call ran.
    if (!values_->executed_calls.empty()) input.executed.push_back(values_->executed_calls.back());
    ToolResultMessages built = build_tools_result_v2(std::move(input));
    // Added to the last message before saving, so the history holds the reminder together with the
    // tool's result.
    if (verdict.reminder && !built.messages.empty()) built.messages.back().content.push_back(text_part(*verdict.reminder));
    std::optional<std::uint64_t> budget;
    if (scope_.model && scope_.model->extra_config) budget = scope_.model->extra_config->v2_max_toolcall_chars;
    truncate_mcp_result_message(call.name, built.messages, budget);
    auto saving = services_.history->save(scope_, std::move(built.messages), std::move(built.text), call.name,
                                          std::nullopt);
    auto saved = co_await std::move(saving);
    // By now the call has run and been counted, so a failed save ends the processing without
    // undoing either.
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::optional<CallOutcome>(std::move(*handled));
}

// Gathers what the run, success, failure and skip events have in common. The confirmation is left
// out here: confirm_call, run_in_sandbox_first and report_call_start fill it in as they learn it.
ToolCallEventValues LoopPass::call_analytics(const std::string& name, const std::string& toolcall_id,
                                             const bj::value& params) const {
    ToolCallEventValues analytics;
    if (scope_.agent_context) analytics.session_id = scope_.agent_context->chat_session_id.value_or("");
    analytics.message_id = scope_.user_message_id;
    analytics.tool_id = toolcall_id;
    analytics.tool_type = name;
    analytics.agent_type = std::string(agent_v3::agent_type_as_str(agent_type_));
    analytics.agent_name = agent_name_;
    analytics.chat_type = analytics.agent_type;
    if (scope_.model) {
        analytics.chat_model = scope_.model->model_name;
        analytics.is_custom_model = !scope_.model->is_preset;
        analytics.model_source = scope_.model->config_source.value;
    }
    // Only a Skill call whose "name" is a string sets the skill name, and report_call_start looks
    // up a repository only when it is set.
    if (name == "Skill")
        if (const auto* o = params.if_object())
            if (const auto* skill = o->if_contains("name"); skill && skill->is_string())
                analytics.skill_name = std::string(skill->get_string());
    return analytics;
}

void LoopPass::report_tool_call(ToolCallEventKind kind, const ToolCallEventValues& analytics,
                                const std::optional<std::string>& mcp_name, std::optional<std::string> reason,
                                std::optional<std::uint64_t> run_ms) {
    telemetry::AgentToolCallQuenbyParams params = build_tool_call_event(kind, analytics, std::move(reason), run_ms);
    params.is_cloud_agent = 0;
    params.mcp_name = mcp_name;
    // A reporter given with the services takes the event. Otherwise it is sent with the request
    // data of the agent context, and with neither of them nothing is reported.
    if (services_.report_tool_call) {
        services_.report_tool_call(params, quenby_kind_of(kind));
    } else if (scope_.agent_context) {
        const telemetry::QuenbyRequestContext request{scope_.agent_context->user_info,
                                                      scope_.agent_context->common_params};
        telemetry::quenby_report_tool_call(request, params, quenby_kind_of(kind));
    }
}

namespace {

// The server a run_mcp call names.
std::optional<std::string> mcp_server_of(const std::string& name, const bj::value& params) {
    // Stays empty for any other tool and for parameters that do not read as a run_mcp call, so a
    // malformed call is still reported, without a server.
    std::optional<std::string> server;
    if (name == "run_mcp")
        if (auto mcp = json::from_value<toolcall::RunMcpServiceParams>(params)) server = mcp->server_name;
    return server;
}

// What the analytics report of the policy's decision.
run_policy::ManualConfirmInfo confirm_info_of(const ManualConfirmDecision& decided) {
    run_policy::ManualConfirmInfo asked;
    asked.need_manual_confirm = decided.need_manual_confirm;
    asked.run_mode_info.run_mode = decided.fields.run_mode;
    asked.run_mode_info.run_mode_version = decided.fields.run_mode_version;
    // The mode in force is always given as text, "unknown" when the policy named none; the other
    // two fields may stay empty.
    asked.run_mode_info.now_run_mode = decided.fields.now_run_mode.value_or("unknown");
    return asked;
}

// The run modes of an approved run outside the sandbox.
void take_run_modes(ToolCallEventValues& analytics, const ManualConfirmDecision& decided) {
    // The analytics hold no confirmation when the call never went to the policy, so one is made
    // before its fields are set.
    if (!analytics.confirm) analytics.confirm = run_policy::ManualConfirmInfo();
    analytics.confirm->run_mode_info.run_mode = decided.fields.run_mode;
    analytics.confirm->run_mode_info.run_mode_version = decided.fields.run_mode_version;
    analytics.confirm->run_mode_info.now_run_mode = decided.fields.now_run_mode.value_or("unknown");
}

// agent_finish carries the agent's id and the calls made since the agent started.
void add_agent_finish_context(bj::object& params, std::string agent_id, const PlanValuesV2& values) {
    params["agent_id"] = std::move(agent_id);
    bj::array histories;
    // With agent_start 3 and five executed calls, entries 3 and 4 are listed. When no call has
    // been made since the start, the list is empty, not missing.
    for (std::size_t i = values.agent_start; i < values.executed_calls.size(); ++i) {
        const auto& e = values.executed_calls[i];
        bj::object h;
        h["tool_call_id"] = e.tool_call_id;
        h["tool_name"] = e.tool_name;
        h["params"] = e.params;
        h["formatted_result"] = e.formatted_result ? bj::value(*e.formatted_result) : bj::value(nullptr);
        histories.push_back(std::move(h));
    }
    params["agent_toolcall_histories"] = std::move(histories);
}

// The run's finish tool when the turn's tools hold none: the call ends the run.
ToolRun finish_without_tool(const std::string& toolcall_id, const std::string& name, const bj::value& params) {
    ToolRun run;
    run.toolcall_id = toolcall_id;
    run.name = name;
    run.status = ToolcallStatus::success;
    run.params = params;
    bj::object data;
    const auto* o = params.if_object();
    const auto* s = o ? o->if_contains("summary") : nullptr;
    // A missing summary, or one that is no string, becomes empty text, so finish_summary_of reads
    // the same shape from this run as from a tool's.
    data["summary"] = s && s->is_string() ? *s : bj::value("");
    bj::object result;
    result["status"] = "success";
    result["error_message"] = "";
    result["data"] = std::move(data);
    run.result = std::move(result);
    return run;
}

// Each lookup passes a null on to the next, so a result without an object, data or a text summary
// gives an empty string and never fails.
std::string finish_summary_of(const bj::value& result) {
    const auto* r = result.if_object();
    const auto* data = r ? r->if_contains("data") : nullptr;
    const auto* d = data ? data->if_object() : nullptr;
    const auto* s = d ? d->if_contains("summary") : nullptr;
    return s && s->is_string() ? std::string(s->get_string()) : std::string();
}

// A diagnostics read after finish that found nothing to fix: the call becomes the finish it follows.
void rewrite_as_finish(ToolRun& run, const std::string& thought) {
    bj::object summary;
    summary["summary"] = thought;
    bj::object result;
    result["status"] = "success";
    result["error_message"] = "";
    result["data"] = summary;
    result["render"] = nullptr;
    result["is_truncated"] = nullptr;
    // The summary is moved only after it was copied into the result above; with the order reversed
    // the result would hold an emptied object.
    run.params = std::move(summary);
    run.result = std::move(result);
}

// What the turn learns from a run: a finish's summary, the diagnostics read after a finish.
// `rewritten` says whether the run became a finish.
CallOutcome outcome_of_run(const std::string& name, const ParsedToolcall& call, ToolRun& run, bool& rewritten) {
    CallOutcome outcome;
    // Set by name alone, whatever the run's status. Even an empty summary counts as a finish,
    // since repair_tool_params tests only whether there is one.
    if (name == "finish" || name == "response_to_user") outcome.finish_summary = finish_summary_of(run.result);
    if (name != "special_get_diagnostics_after_finish") return outcome;
    // Starts as not read. A run that did not succeed returns like this, and process_call then
    // marks the diagnostics as "false".
    outcome.diagnostics = DiagnosticsOutcome{{}, call.thought, false};
    if (run.status != ToolcallStatus::success) return outcome;
    const auto* r = run.result.if_object();
    const auto* data = r ? r->if_contains("data") : nullptr;
    // Data that is no list of diagnostics counts as none.
    if (data)
        if (auto records = json::from_value<std::vector<framework::tool::GetDiagnosticsRightResult>>(*data))
            outcome.diagnostics->records = std::move(*records);
    outcome.diagnostics->read = true;
    // Nothing to fix, so the run is rewritten in place and handle_call records its plan item under
    // "finish".
    if (outcome.diagnostics->records.empty()) {
        rewrite_as_finish(run, call.thought);
        rewritten = true;
    }
    return outcome;
}

}  // namespace

// Takes one call from the confirmation to its stored result: the policy or user decides, a
// sandboxed run may come first, the start is reported, the tool runs, and the records and plan
// item take the result. An error at any step goes back to process_call, which writes it as the
// call's failed result.
asio::awaitable<TurnResult<CallOutcome>> LoopPass::handle_call(std::size_t index, ParsedToolcall call,
                                                               run_policy::RunModeResolution run_modes) {
    const std::string name = call.name;
    const auto started = std::chrono::steady_clock::now();
    CORVO_LOG_DEBUG("[PlanServiceV2] tool call: {}", json::debug_form(call));
    // Copied out of the record, because the waits below may change the list it lives in.
    const std::string toolcall_id = values_->value_at(index).id;
    // The analytics of the run: "auto" and no run mode unless the policy is asked.
    ToolCallEventValues analytics = call_analytics(name, toolcall_id, call.params);
    const std::optional<std::string> mcp_name = mcp_server_of(name, call.params);
    // `call` and `analytics` are passed by reference: parameters the user modifies and the
    // decision made both reach the later steps through them.
    auto confirming = confirm_call(index, call, toolcall_id, analytics);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    CallStatus status = *confirmed;
    auto trying = run_in_sandbox_first(index, call, toolcall_id, status, analytics);
    auto sandboxed = co_await std::move(trying);
    if (!sandboxed) co_return std::unexpected(std::move(sandboxed.error()));

    const bool known = tools_->resolve(name).has_value();
    // Reported only after the confirmation and the sandboxed try, so that the event carries the
    // run modes finally decided.
    auto reporting = report_call_start(index, name, analytics, mcp_name, std::move(run_modes));
    co_await std::move(reporting);
    // The run time reported counts from here and leaves out the user's decision and the sandboxed
    // try; `started` covers both for the log line at the end.
    const auto run_started = std::chrono::steady_clock::now();
    auto running = run_call(call, toolcall_id, status, std::move(*sandboxed));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    ToolRun run = std::move(*ran);

    bool rewritten = false;
    // Comes before the steps below because it may rewrite the run, and they must see the result in
    // its final form.
    CallOutcome outcome = outcome_of_run(name, call, run, rewritten);
    if (run.status == ToolcallStatus::failed)
        CORVO_LOG_WARN("Dispatch toolcall failed for name {}, id {}: {}", name, toolcall_id, run.error_message);
    if (known) report_call_end(analytics, mcp_name, run, run_started);
    // Uses the resolved name, since the record of edited files goes by the tools' own names. A run
    // that did not succeed changes nothing there.
    deserialize_file_toolcall_data(values_->edited_files, tools_->resolve(name).value_or(name), run.status, run.result);
    record_executed_call(name, toolcall_id, call, run);
    report_tool_token_usage(name, call, run);
    auto updated = update_plan_item(index, status, call, run, rewritten ? std::string("finish") : name, rewritten);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    CORVO_LOG_INFO("[PlanServiceV2] toolcall_name_and_params_changed: {}", rewritten);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    CORVO_LOG_INFO("plan tool call finish cost: {}ms, toolcall_name: {}, status: {}, user_message_id: {}, task_id: {}",
                   elapsed, name, toolcall::toolcall_status_text(run.status), scope_.user_message_id, scope_.task_id);
    co_return outcome;
}

// InProgress means that no confirmation was called for, Confirmed that the policy or the user let
// the call run, and Skipped that the user rejected it.
asio::awaitable<TurnResult<CallStatus>> LoopPass::confirm_call(std::size_t index, ParsedToolcall& call,
                                                              std::string toolcall_id,
                                                              ToolCallEventValues& analytics) {
    const std::string name = call.name;
    CallStatus status = needs_confirm_policy(name) ? CallStatus::UnConfirmed : CallStatus::InProgress;
    if (status == CallStatus::InProgress) {
        // A tool that is outside the confirm policy is still put to it when the call would write
        // outside the workspace.
        auto checking = outside_workspace_needs_confirm(name, call.params);
        if (co_await std::move(checking)) status = CallStatus::UnConfirmed;
    }
    if (status != CallStatus::UnConfirmed) co_return status;
    auto building = build_manual_confirm_info(index, toolcall_id, name, std::nullopt);
    auto decided = co_await std::move(building);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    // Kept for the analytics even when the policy lets the call run without asking the user.
    analytics.confirm = confirm_info_of(*decided);
    if (!decided->need_manual_confirm) co_return CallStatus::Confirmed;
    auto waiting = wait_for_user_decision(index, &call, toolcall_id, name, std::nullopt);
    auto answered = co_await std::move(waiting);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return *answered;
}

// A call the policy sent into the sandbox runs there first. When the sandbox refused it, the user
// decides: approved, it runs again outside the sandbox; declined, the sandbox's result stands and
// the call keeps the confirmation it had.
asio::awaitable<TurnResult<std::optional<ToolRun>>> LoopPass::run_in_sandbox_first(std::size_t index, ParsedToolcall& call,
                                                                                   std::string toolcall_id,
                                                                                   CallStatus& status,
                                                                                   ToolCallEventValues& analytics) {
    // Returning a run means that its result stands and run_call passes it on; returning none means
    // that run_call has to run the tool itself.
    const std::string name = call.name;
    std::optional<ToolRun> sandboxed;
    if (status == CallStatus::Skipped || !scope_.agent_context ||
        !run_policy::runs_in_sandbox(*scope_.agent_context, toolcall_id))
        co_return sandboxed;
    auto running = tools_->run(scope_, toolcall_id, name, call.params, call.thought);
    sandboxed = co_await std::move(running);
    // Without a request to confirm a retry, the sandboxed run is final, whether it succeeded or
    // failed.
    std::optional<bj::value> prior = sandboxed->retry_confirm;
    if (!prior) co_return sandboxed;
    CORVO_LOG_INFO("[PlanServiceV2] sandboxed run of {} asks for a manual confirm, toolcall_id={}", name, toolcall_id);
    std::optional<chat::MessageConfirmInfo> kept;
    // build_manual_confirm_info overwrites the item's confirmation, so the earlier one is saved
    // here and put back if the user declines.
    if (const auto& item = values_->value_at(index).plan_item) kept = item->confirm_info;
    auto building = build_manual_confirm_info(index, toolcall_id, name, prior);
    auto decided = co_await std::move(building);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    auto waiting = wait_for_user_decision(index, &call, toolcall_id, name, std::move(prior));
    auto answered = co_await std::move(waiting);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    if (*answered == CallStatus::Skipped) {
        // The decline concerns only the second run. Were the status Skipped, run_call would call
        // skip and drop the sandbox's result.
        status = CallStatus::Confirmed;
        PlanValueRecord& value = values_->value_at(index);
        if (value.plan_item) {
            value.plan_item->confirm_info = std::move(kept);
            // The unconfirmed question was already sent to the IDE, so the restored form needs a
            // new revision to be sent after it.
            ++value.revision;
        }
        co_return sandboxed;
    }
    take_run_modes(analytics, *decided);
    co_return std::optional<ToolRun>();
}

// One start report per call: the user's configured run mode of the tool where it has one, else
// what the policy decided; the decision's now-run-mode.
asio::awaitable<void> LoopPass::report_call_start(std::size_t index, std::string name,
                                                  ToolCallEventValues& analytics,
                                                  std::optional<std::string> mcp_name,
                                                  run_policy::RunModeResolution run_modes) {
    // Each configured field replaces the policy's value on its own, so a configured version
    // without a mode leaves the decided mode in place.
    if (run_modes.run_mode || run_modes.run_mode_version) {
        if (!analytics.confirm) analytics.confirm = run_policy::ManualConfirmInfo();
        if (run_modes.run_mode) analytics.confirm->run_mode_info.run_mode = run_modes.run_mode;
        if (run_modes.run_mode_version) analytics.confirm->run_mode_info.run_mode_version = run_modes.run_mode_version;
    }
    if (analytics.skill_name && services_.skills) {
        auto looking = services_.skills->skill_repository(scope_, *analytics.skill_name);
        if (auto repository = co_await std::move(looking)) {
            analytics.git_repo_url = repository->remote_url;
            analytics.git_branch = repository->branch;
        }
    }
    // A write was reported when it was first seen.
    PlanValueRecord& value = values_->value_at(index);
    if (writes_while_streaming(name) && value.reported) co_return;
    // Marks the record so that a call taken up again is known as reported.
    value.reported = true;
    report_tool_call(ToolCallEventKind::run, analytics, mcp_name, std::nullopt, std::nullopt);
}

// Chooses who produces the result: the tools' skip, a sandboxed run that stands, the built-in
// finish or the tool itself. The order matters, as a skipped call must reach none of the others.
asio::awaitable<TurnResult<ToolRun>> LoopPass::run_call(ParsedToolcall& call, std::string toolcall_id,
                                                        CallStatus status, std::optional<ToolRun> sandboxed) {
    const std::string name = call.name;
    if (status == CallStatus::Skipped) {
        auto skipping = tools_->skip(scope_, toolcall_id, name, call.params);
        co_return co_await std::move(skipping);
    }
    // An unconfirmed call must not run, so any status other than these two is an error that names
    // the call and its task.
    if (status != CallStatus::Confirmed && status != CallStatus::InProgress) {
        std::string text = "plan tool call invalid status: " + std::string(call_status_name(status)) +
                           ", toolcall_name: " + name + ", user_message_id: " + scope_.user_message_id +
                           ", task_id: " + scope_.task_id;
        CORVO_LOG_ERROR("{}", text);
        co_return std::unexpected(TaskExecError::system(std::move(text)));
    }
    if (name == "agent_finish") {
        if (!call.params.is_object())
            co_return std::unexpected(TaskExecError::system("agent_finish parameters are not a JSON object"));
        // Changes the call in place: the tool gets the added fields, and record_executed_call
        // later stores them with the parameters.
        add_agent_finish_context(call.params.as_object(),
                                 scope_.chat_context && scope_.chat_context->agent_provider()
                                     ? scope_.chat_context->agent_provider()->agent_id()
                                     : std::string(),
                                 *values_);
    }
    if (sandboxed) co_return std::move(*sandboxed);
    // Applies only when the tools do not resolve "finish"; a turn that has the tool runs it as
    // usual.
    if (name == "finish" && !tools_->resolve("finish")) co_return finish_without_tool(toolcall_id, name, call.params);
    auto running = tools_->run(scope_, toolcall_id, name, call.params, call.thought);
    co_return co_await std::move(running);
}

void LoopPass::report_call_end(const ToolCallEventValues& analytics, const std::optional<std::string>& mcp_name,
                               const ToolRun& run, std::chrono::steady_clock::time_point run_started) {
    const auto run_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_started).count());
    // A run still going counts as a success. Only a failure carries a reason, a skip carries no
    // duration since nothing ran, and other statuses send no event.
    switch (run.status) {
        case ToolcallStatus::success:
        case ToolcallStatus::running: report_tool_call(ToolCallEventKind::success, analytics, mcp_name, std::nullopt, run_ms); break;
        case ToolcallStatus::failed: report_tool_call(ToolCallEventKind::failed, analytics, mcp_name, run.error_message, run_ms); break;
        case ToolcallStatus::skipped: report_tool_call(ToolCallEventKind::skip, analytics, mcp_name, std::nullopt, std::nullopt); break;
        default: break;
    }
}

void LoopPass::record_executed_call(const std::string& name, const std::string& toolcall_id, const ParsedToolcall& call,
                                    const ToolRun& run) {
    ExecutedToolcall executed;
    // Two ids are kept, as the run may report one that differs from the id of the call's value
    // record.
    executed.tool_call_id = run.toolcall_id;
    executed.tool_name = name;
    executed.plan_value_id = toolcall_id;
    executed.status = run.status;
    executed.error_message = run.error_message;
    executed.formatted_result = run.formatted;
    executed.params = call.params;
    // process_call reads the last entry when it builds the result message, so this must happen
    // before handle_call returns.
    values_->executed_calls.push_back(std::move(executed));
}

void LoopPass::report_tool_token_usage(const std::string& name, const ParsedToolcall& call, const ToolRun& run) const {
    telemetry::PlanToolTokenUsageParams fields;
    if (scope_.model) fields.model_name = scope_.model->model_name;
    fields.tool_name = name;
    telemetry::PlanToolTokenUsageMetrics metrics;
    const bj::object* result = run.result.if_object();
    const bj::value* data = result ? result->if_contains("data") : nullptr;
    std::optional<std::string> error;
    if (!run.error_message.empty()) error = run.error_message;
    telemetry::add_tool_result_tokens(metrics, error, data ? *data : bj::value(nullptr));
    // Estimated from byte sizes: the formatted result plus the parameters as JSON text. A run
    // without a formatted result adds 0 for that part.
    metrics.result_token = static_cast<std::uint64_t>(estimate_text_tokens(run.formatted ? run.formatted->size() : 0)) +
                           static_cast<std::uint64_t>(estimate_text_tokens(json::to_text(call.params).size()));
    telemetry::end_drelm_event_with_metrics(telemetry::DrelmEvent(), drelm_context(),
                                            telemetry::DrelmName::task_plan_tool_token_usage, fields, metrics);
}

// The call's plan item takes the run: its id, parameters and result, the confirmation it ended
// with, and the name it was recorded under.
TurnResult<void> LoopPass::update_plan_item(std::size_t index, CallStatus status, const ParsedToolcall& call,
                                            const ToolRun& run, const std::string& recorded_name, bool rewritten) {
    PlanValueRecord& value = values_->value_at(index);
    if (!value.plan_item)
        return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                     " holds no plan item"));
    auto& item = *value.plan_item;
    // The confirmation is rebuilt with its final status. Only the sandbox fields and the mode in
    // force are carried over; the remaining run mode fields go back to their defaults.
    if (item.confirm_info) {
        chat::MessageConfirmInfo kept;
        kept.confirm_status = status == CallStatus::Skipped ? "skipped" : "confirmed";
        kept.auto_confirm = false;
        kept.run_mode_info.sandbox_status = item.confirm_info->run_mode_info.sandbox_status;
        kept.run_mode_info.sandbox_recovery_type = item.confirm_info->run_mode_info.sandbox_recovery_type;
        kept.run_mode_info.sandbox_config_command = item.confirm_info->run_mode_info.sandbox_config_command;
        kept.run_mode_info.now_run_mode = item.confirm_info->run_mode_info.now_run_mode;
        item.confirm_info = std::move(kept);
    }
    // A run without an id of its own leaves the shown id as it was.
    if (!run.toolcall_id.empty()) item.tool_call_info.id = run.toolcall_id;
    // A skipped call keeps the parameters that were shown to the user. Otherwise the run's
    // parameters win, and the call's serve when the run gives none.
    if (status != CallStatus::Skipped) item.tool_call_info.params = run.params.is_null() ? call.params : run.params;
    item.tool_call_info.result = run.result;
    // The name changes only for a run rewritten as a finish; other items keep the name
    // process_call gave them.
    if (rewritten) item.tool_call_info.name = recorded_name;
    value.result = run.result;
    ++value.revision;
    values_->plan_items.push_back(PlanItemEntry{recorded_name, agent_type_});
    return {};
}

asio::awaitable<bool> LoopPass::outside_workspace_needs_confirm(std::string name, bj::value params) {
    // Only where the user's switch lets file operations reach outside the workspace at all.
    if (!scope_.agent_context || !services_.configuration) co_return false;
    // Tested before the configuration is awaited, so that a tool that writes no files costs no
    // read.
    if (!run_policy::is_file_writing_kind(run_policy::policy_tool_kind(name))) co_return false;
    auto reading = user_configuration::is_file_op_outside_workspace_enabled(*services_.configuration,
                                                                            *scope_.agent_context);
    if (!co_await std::move(reading)) co_return false;
    auto checking = needs_workspace_confirm(scope_.agent_context, name, params);
    co_return co_await std::move(checking);
}

// Asks the policy, writes its answer into the plan item as the confirmation and sends the item.
// wait_for_user_decision calls it again when the configuration changes, so one call may pass
// through here several times.
asio::awaitable<TurnResult<ManualConfirmDecision>> LoopPass::build_manual_confirm_info(std::size_t index,
                                                                                       std::string toolcall_id,
                                                                                       std::string name,
                                                                                       std::optional<bj::value> prior) {
    PlanValueRecord& value = values_->value_at(index);
    if (!value.plan_item)
        co_return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                        " holds no plan item"));
    // The policy judges the parameters the item shows, which include any changes the user made
    // while deciding. They are copied, as the item keeps its own.
    bj::value params = value.plan_item->tool_call_info.params;
    const bool allow_unsafe = false;
    auto asking = services_.confirmation->need_manual_confirm(std::move(params), std::move(prior), scope_, toolcall_id,
                                                              name, allow_unsafe);
    ManualConfirmDecision decision = co_await std::move(asking);
    CORVO_LOG_INFO("[PlanServiceV2] need manual confirm info: need_manual_confirm: {}, manual_confirm_reason: {}",
                   decision.need_manual_confirm, decision.manual_confirm_reason.value_or("None"));
    // Fetched again after the wait, since the earlier reference may no longer hold.
    PlanValueRecord& again = values_->value_at(index);
    if (!again.plan_item)
        co_return std::unexpected(TaskExecError::system("the value record of call " + std::to_string(index) +
                                                        " holds no plan item"));
    chat::MessageConfirmInfo info;
    info.confirm_status = decision.need_manual_confirm ? "unconfirmed" : "confirmed";
    info.auto_confirm = false;
    info.run_mode_info = decision.fields;
    again.plan_item->confirm_info = std::move(info);
    ++again.revision;
    // Sent at once and not left to emit_all, which runs only after the calls are handled: the IDE
    // needs the question before the user can answer it.
    co_await emit(again);
    co_return decision;
}

// Takes the user's actions until one settles the call. Modified parameters are applied first,
// whatever the action decides, so that a renewed policy check and the run both use them.
asio::awaitable<TurnResult<CallStatus>> LoopPass::wait_for_user_decision(std::size_t index, ParsedToolcall* call,
                                                                         std::string toolcall_id, std::string name,
                                                                         std::optional<bj::value> prior) {
    while (true) {
        auto receiving = services_.confirmation->next_decision(scope_, toolcall_id);
        TurnResult<UserAction> action = co_await std::move(receiving);
        if (!action) co_return std::unexpected(std::move(action.error()));
        if (action->payload) {
            if (const auto* modified = std::get_if<framework::core::ToolModifyParams>(&*action->payload)) {
                // Set in three places that must agree: the call that will run, the plan item that
                // is shown and judged by the policy, and the record.
                call->params = modified->params;
                PlanValueRecord& value = values_->value_at(index);
                if (!value.plan_item)
                    co_return std::unexpected(TaskExecError::system("the value record of call " +
                                                                    std::to_string(index) + " holds no plan item"));
                value.plan_item->tool_call_info.params = modified->params;
                value.params = modified->params;
                ++value.revision;
            }
        }
        // The action came from a changed configuration and not from an answer. The policy is asked
        // again, and the wait goes on only if it still wants a confirmation.
        if (action->by_config_change.value_or(false)) {
            auto building = build_manual_confirm_info(index, toolcall_id, name, prior);
            auto decided = co_await std::move(building);
            if (!decided) co_return std::unexpected(std::move(decided.error()));
            if (!decided->need_manual_confirm) co_return CallStatus::Confirmed;
            continue;
        }
        // Only an explicit Reject skips the call; any other decision lets it run.
        co_return action->decision == UserActionDecision::Reject ? CallStatus::Skipped : CallStatus::Confirmed;
    }
}

asio::awaitable<void> LoopPass::emit(const PlanValueRecord& record) {
    // All that is sent is taken from the record before the first wait: the list may change meanwhile.
    if (!sender_ || !record.plan_item) co_return;
    if (record.tool_name == "special_get_diagnostics_after_finish") co_return;
    // Noted before the send, so a change made while the message is under way leaves a higher
    // revision and emit_all sends the item again.
    emitted_[record.id] = record.revision;
    if (scope_.agent_context) {
        if (auto sections = split_patch_plan_item(*scope_.agent_context, *record.plan_item)) {
            const std::string record_id = record.id;
            // A section's id starts with the item's id, and what follows is appended to the
            // record's id. With an item id of 24 characters, a section id of 26 adds its last 2.
            const std::size_t item_id_size = record.plan_item->id.size();
            // A patch that parses into no section shows nothing.
            for (auto& section : *sections) {
                std::string id = record_id + section.id.substr(item_id_size);
                chat::MessageInfo message = chat::make_message_info(std::move(section));
                message.id = std::move(id);
                co_await sender_->send_message(std::move(message));
            }
            // The sections take the place of the whole item, so it is not sent as well.
            co_return;
        }
    }
    // The message of the record's own id: no fresh id is made to be replaced at once.
    chat::MessageInfo message;
    message.id = record.id;
    message.message_type = chat::MessageInfoType::plan_item;
    message.plan_item = *record.plan_item;
    co_await sender_->send_message(std::move(message));
}

asio::awaitable<void> LoopPass::emit_all() {
    if (!sender_) co_return;
    // An item the IDE already holds in this form is not sent again.
    for (std::size_t i = 0; i < values_->values.size(); ++i) {
        // Fetched by index in each round, as the list may have grown or moved during the last
        // send.
        const PlanValueRecord& record = values_->values[i];
        if (!record.plan_item) continue;
        // Compares revisions and not contents, so a change made without raising the revision does
        // not reach the IDE.
        if (auto it = emitted_.find(record.id); it != emitted_.end() && it->second == record.revision) continue;
        co_await emit(record);
    }
}

}  // namespace corvo::plan
