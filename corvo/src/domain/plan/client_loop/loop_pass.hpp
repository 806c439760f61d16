#pragma once
// The pass of the client loop over a task, shared by the units that define its members.

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::plan {

// How the loop asks a model without native function calling to write its calls.
std::string_view text_mode_answer_format();

// The text parts of the task's user query, a line each; empty without a task input.
std::string user_text_of(const chat::SharedChatContextEntity& chat);

struct TurnWatch;

// The status of a call's plan item while it is handled.
enum class CallStatus { UnConfirmed, Confirmed, InProgress, Completed, Skipped, Failed, AutoRunConfigChange };

// The diagnostics a diagnostics call read: `read` when its result came back successfully.
struct DiagnosticsOutcome {
    std::vector<framework::tool::GetDiagnosticsRightResult> records;
    std::string summary;
    bool read = false;
};

// What a handled call reports beside its plan item.
struct CallOutcome {
    std::optional<std::string> finish_summary;
    std::optional<DiagnosticsOutcome> diagnostics;
    std::size_t diagnostics_count = 0;  // the diagnostics the run's progress record counted
};

// The reply as accumulated so far.
struct Reply {
    std::string text;
    // Where the search for an invocation marker in `text` goes on as it grows.
    InvocationMarkerScan marker_scan;
    std::string reasoning;
    std::vector<StreamedToolcall> calls;
    std::optional<LLMRawExtraInfo> extra_info;
};

// One pass of the loop over a task: its scope, its plan values and its output channel.
class LoopPass : public std::enable_shared_from_this<LoopPass> {
public:
    LoopPass(ClientLoopServices& services, ClientLoopOptions& options, TurnScope scope, PlanEventSender sender)
        : services_(services), options_(options), scope_(std::move(scope)), sender_(std::move(sender)) {
        values_ = std::make_shared<PlanValuesV2>();
        values_->native = scope_.native;
        if (scope_.chat_context) {
            agent_type_ = scope_.chat_context->agent_type();
            agent_name_ = scope_.chat_context->agent_name();
        }
    }

    PlanValuesV2& values() { return *values_; }

    boost::asio::awaitable<TurnResult<void>> run(bool save_user_prompt);
    boost::asio::awaitable<TurnResult<TurnOutcome>> turn();

private:
    // The steps of one model turn: the stream read into the reply (nothing once it is done, else
    // how the turn ended), each kind of event, the model's success report, the reply's last repair.
    boost::asio::awaitable<std::optional<TurnResult<TurnOutcome>>> read_reply(adapter::LLMEventStream& stream, bool preset,
                                                                               TurnWatch& watch, std::size_t items_before);
    boost::asio::awaitable<void> take_output(adapter::OutputEvent& output, TurnWatch& watch);
    boost::asio::awaitable<void> take_usage(adapter::TokenUsageEvent usage, TurnWatch& watch);
    boost::asio::awaitable<bool> pass_on_notice(adapter::LLMStreamEvent event, TurnWatch& watch);
    void report_model_success(const model::CustomModel& model, const chat::AgentContext& context,
                              std::int64_t elapsed_ms) const;
    boost::asio::awaitable<TurnResult<TurnOutcome>> finish_reply(std::size_t items_before);
    boost::asio::awaitable<TurnResult<void>> render_prompt(bool save_user_prompt);
    boost::asio::awaitable<TurnResult<void>> render_one_function(std::string system, boost::json::value variables,
                                                                 bool save_user_prompt, bool use_session_context);
    // The same through the plan prompt render service.
    boost::asio::awaitable<TurnResult<void>> render_prompt_v2(bool save_user_prompt);
    boost::asio::awaitable<TurnResult<std::optional<CallOutcome>>> repair_tool_params(bool is_finish);
    // Whether a streamed event, before it is merged, only lengthens the arguments of the last native
    // call while that call is not read (it is still being written, its tool does not write while
    // it streams, every call before it has been handled and the text and reasoning do not grow):
    // handling the calls again would then change nothing.
    bool only_lengthens_unread_arguments(const adapter::OutputEvent& output) const;
    // Whether the user's setting, the agent and the model let a finish after edits read diagnostics.
    boost::asio::awaitable<bool> lint_after_finish_allowed();
    boost::asio::awaitable<TurnResult<PlanItemLLMResponse>> extract_calls(bool is_finish, bool& nothing);
    template <class T>
    boost::asio::awaitable<TurnResult<T>> repair_llm_json(std::string text, bool is_finish);
    boost::asio::awaitable<TurnResult<std::optional<CallOutcome>>> process_call(std::size_t index, bool is_finish);
    // `run_modes`: what the user's auto-run configuration says of the tool, for its start report.
    boost::asio::awaitable<TurnResult<CallOutcome>> handle_call(std::size_t index, ParsedToolcall call,
                                                                run_policy::RunModeResolution run_modes);
    // The steps of handling one call: its confirmation, a first run in the sandbox, the start
    // report, the run, the end report, the record of the executed call and its plan item.
    boost::asio::awaitable<TurnResult<CallStatus>> confirm_call(std::size_t index, ParsedToolcall& call,
                                                               std::string toolcall_id,
                                                               ToolCallEventValues& analytics);
    boost::asio::awaitable<TurnResult<std::optional<ToolRun>>> run_in_sandbox_first(std::size_t index, ParsedToolcall& call,
                                                                                    std::string toolcall_id,
                                                                                    CallStatus& status,
                                                                                    ToolCallEventValues& analytics);
    boost::asio::awaitable<void> report_call_start(std::size_t index, std::string name, ToolCallEventValues& analytics,
                                                   std::optional<std::string> mcp_name,
                                                   run_policy::RunModeResolution run_modes);
    boost::asio::awaitable<TurnResult<ToolRun>> run_call(ParsedToolcall& call, std::string toolcall_id,
                                                         CallStatus status, std::optional<ToolRun> sandboxed);
    void report_call_end(const ToolCallEventValues& analytics, const std::optional<std::string>& mcp_name,
                         const ToolRun& run, std::chrono::steady_clock::time_point run_started);
    void record_executed_call(const std::string& name, const std::string& toolcall_id, const ParsedToolcall& call,
                              const ToolRun& run);
    void report_tool_token_usage(const std::string& name, const ParsedToolcall& call, const ToolRun& run) const;
    TurnResult<void> update_plan_item(std::size_t index, CallStatus status, const ParsedToolcall& call, const ToolRun& run,
                                      const std::string& recorded_name, bool rewritten);
    // The analytics values of one call of the turn.
    ToolCallEventValues call_analytics(const std::string& name, const std::string& toolcall_id,
                                       const boost::json::value& params) const;
    void report_tool_call(ToolCallEventKind kind, const ToolCallEventValues& analytics,
                          const std::optional<std::string>& mcp_name, std::optional<std::string> reason,
                          std::optional<std::uint64_t> run_ms);
    // `prior`: the value of a sandboxed run's request to confirm the call again.
    boost::asio::awaitable<TurnResult<ManualConfirmDecision>> build_manual_confirm_info(
        std::size_t index, std::string toolcall_id, std::string name, std::optional<boost::json::value> prior);
    boost::asio::awaitable<TurnResult<CallStatus>> wait_for_user_decision(std::size_t index, ParsedToolcall* call,
                                                                          std::string toolcall_id, std::string name,
                                                                          std::optional<boost::json::value> prior);
    // Whether a file operation reaches outside the workspace where the user's configuration asks first.
    boost::asio::awaitable<bool> outside_workspace_needs_confirm(std::string name, boost::json::value params);
    boost::asio::awaitable<void> emit(const PlanValueRecord& record);
    boost::asio::awaitable<void> emit_all();
    template <class Event>
    boost::asio::awaitable<void> emit_info(Event event) {
        if (!sender_) co_return;
        chat::MessageInfo message = chat::make_message_info(std::move(event));
        co_await sender_->send_message(std::move(message));
    }
    boost::asio::awaitable<TurnResult<TurnOutcome>> error_event(adapter::ErrorEvent event, std::size_t items_before);
    // The reply cut at the model's output limit: its calls go on when the tool allows it.
    boost::asio::awaitable<TurnResult<TurnOutcome>> continue_after_output_limit(TaskExecError remote, std::size_t items_before);
    TurnResult<PlanItemLLMResponse> repair_cut_reply() const;
    // The streaming hook once more for the current call before the turn ends with an error.
    boost::asio::awaitable<void> stream_finish_call_params();
    // The monitoring fields of the turn's events.
    telemetry::PlanDrelmEventParams monitoring() const;
    telemetry::DrelmEventContext drelm_context() const;
    std::string current_tool_name() const;
    // The outcome from the plan items added since `items_before`.
    TurnOutcome outcome_since(std::size_t items_before);

    ClientLoopServices& services_;
    ClientLoopOptions& options_;
    TurnScope scope_;
    PlanEventSender sender_;
    std::shared_ptr<PlanValuesV2> values_;
    agent_v3::AgentType agent_type_ = agent_v3::AgentType::builder;
    std::string agent_name_;
    Reply reply_;
    std::vector<std::optional<std::pair<std::size_t, boost::json::value>>> parsed_args_;  // per native call
    std::map<std::string, std::uint64_t> emitted_;  // the revision the IDE last got, by record id
    std::vector<ParsedToolcall> calls_;  // the calls of the reply as last parsed
    // By native call, the name and argument length `calls_` holds that call's parse of (the
    // length none when its parameters were not read); a later parse takes such a call over
    // instead of copying its cached parameters again. Empty when `calls_` came otherwise.
    using ParsedFrom = std::pair<std::string, std::optional<std::size_t>>;
    std::vector<ParsedFrom> calls_parsed_from_;
    std::vector<ParsedFrom> extracted_from_;  // the same, for the calls extract_calls last gave
    std::shared_ptr<LoopTools> tools_;    // the pass's tools
    bool invalid_json_hint_ = false;
    std::uint64_t turn_count_ = 0;  // the turns of the pass so far
};

}  // namespace corvo::plan
