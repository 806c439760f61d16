#pragma once
// The tool calls of one agent-server response in the server-driven loop: their parameters read
// and rewritten, each made a plan item, confirmed by the user where the run policy asks for it (one
// decision per file for a patch reaching outside the workspace), run (in parallel when the response
// holds several), finished on its message record and logged for evaluation runs.

#include "domain/plan/plan_context.hpp"
#include "domain/plan/plan_item.hpp"
#include "domain/plan/simple_service_v2/task_entity.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"
#include "domain/records/adapter/tool_call_event.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_map.hpp"
#include "framework/core/task_control.hpp"
#include "infrastructure/telemetry/quenby.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {
class ToolcallService;
struct PatchFileItem;
}

namespace corvo::plan {

// One tool call as the client runs it.
struct PlanItemLLMResponseToolcall {
    std::string toolcall_id;
    std::string agent_run_id;
    std::string name;
    std::string thought;
    boost::json::value params;
    std::optional<std::string> parent_agent_run_id;
};
std::string debug_form(const PlanItemLLMResponseToolcall& call);

// The MCP tools offered to the model, by the name the model sees.
struct McpToolRef {
    std::string server_name;
    std::string tool_name;
    bool operator==(const McpToolRef&) const = default;
};
using McpToolIndex = std::map<std::string, McpToolRef>;

// The names under which the model may call the tools of `extensions` (the MCP name map), each to
// the extension id that "run_mcp" names as its server, and the tool.
McpToolIndex mcp_tool_index(const std::optional<std::vector<toolcall::AgentExtension>>& extensions);

// The calls of one response to run, in order. Parameters are read strictly (an empty text is {});
// an offered MCP tool becomes "run_mcp"; a call the server does not ask the client to run becomes
// "no_need_execute", and every such call after the first goes to `deferred` unless
// `run_all_remote` (agent kinds that commit in parallel). A finishing response with no call of
// its own, or only a finishing one, takes the oldest deferred call. A parse failure is an
// `LLMInvalidJSONError`.
std::expected<std::vector<PlanItemLLMResponseToolcall>, task::TaskExecError> prepare_tool_call_params(
    std::string_view content, const std::vector<adapter::ToolCallEvent>& events, bool is_finish,
    bool run_all_remote, const McpToolIndex& mcp_index, std::deque<PlanItemLLMResponseToolcall>& deferred);

// What a background-agent run asks of the agent server with its commit.
enum class BackgroundAgentInfo : std::uint8_t { run_sub_agent, resume_parent, await_completion };
// "None", or "Some(RunSubAgent)", "Some(ResumeParent)", "Some(AwaitCompletion)".
std::string background_agent_info_debug(const std::optional<BackgroundAgentInfo>& info);

// The turn's share of the tool calls, living across its steps.
struct ToolTurnState {
    toolcall::SharedToolcallMap results = std::make_shared<toolcall::ToolcallMap>();
    std::shared_ptr<ToolcallLogger> log;  // evaluation runs only
    std::deque<PlanItemLLMResponseToolcall> deferred;
    McpToolIndex mcp_index;
    // The response whose results are to be committed: its first plan item in the turn's list.
    bool commit_pending = false;
    std::size_t commit_start = 0;
    std::optional<BackgroundAgentInfo> background_agent_info;
    // The built results of the calls finished since the last commit, in the order they finished;
    // the commit's texts.
    std::vector<toolcall::RenderedToolcall> tool_results;
    // The tool-call ids of results committed on their own as they finished: the next commit leaves
    // them out.
    std::set<std::string> committed_in_background;
};

// Whether the user must confirm one call (the run policy).
using ManualConfirmDecider = std::function<boost::asio::awaitable<run_policy::ManualConfirmInfo>(
    boost::json::value params, std::optional<boost::json::value> prior_value,
    std::shared_ptr<const chat::AgentContext> ctx, std::string toolcall_id, std::string tool_name,
    bool allow_unsafe_auto_run)>;

// The analytics of one call's run ("tool_call_run", "tool_call_success", "tool_call_failed",
// "tool_call_skip"): the values that stay the same while it runs.
struct ToolCallEventValues {
    std::string session_id;
    std::string message_id;
    std::string tool_id;
    std::string tool_type;  // a no_need_execute call's original tool
    std::string chat_type;
    std::string agent_name;
    std::string agent_type;
    std::string chat_model;
    bool is_custom_model = false;
    std::int32_t model_source = 0;
    std::optional<run_policy::ManualConfirmInfo> confirm;
    std::optional<std::string> skill_name;
    std::optional<std::string> git_repo_url;
    std::optional<std::string> git_branch;
};
enum class ToolCallEventKind : std::uint8_t { run, success, failed, skip };
// `reason` is read for failures, `run_duration_ms` for successes and failures.
telemetry::AgentToolCallQuenbyParams build_tool_call_event(ToolCallEventKind kind, const ToolCallEventValues& values,
                                                           std::optional<std::string> reason = std::nullopt,
                                                           std::optional<std::uint64_t> run_duration_ms = std::nullopt);
telemetry::QuenbyEventKind quenby_kind_of(ToolCallEventKind kind);
using ToolCallReporter = std::function<void(const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind)>;

// The token usage of one finished call's built results: the model name and tool name, and the
// total of their estimates.
struct ToolTokenUsage {
    std::string model_name;
    std::string tool_name;
    std::int64_t total_token = 0;
};
using ToolTokenUsageReporter = std::function<void(const chat::AgentContext&, const ToolTokenUsage&)>;

// Token estimate of built results: per result its text (none for a failed call) and its
// parameters as compact JSON, each bytes / 3.3 rounded up and at most the 32-bit maximum.
std::int64_t tool_result_token_total(const std::vector<toolcall::RenderedToolcall>& results);

// Whether the step stops after this call: a supabase_get_project or stripe_get_config call whose
// first built result succeeded with an integration code other than 0.
bool failure_code_stops(std::string_view tool_name, const std::vector<toolcall::RenderedToolcall>& results);

class ToolCacheMemory;
using CoreMemoryHits = std::function<boost::asio::awaitable<std::expected<std::uint64_t, std::string>>(
    chat::AgentContext, std::string plan_item_id, std::string text)>;

// Hands a finished response's text to the core memory count for one plan item: its reasoning, two
// line feeds, then `extra_text`. The outcome is only logged.
boost::asio::awaitable<void> try_hit_core_memories(CoreMemoryHits hits, chat::AgentContext context,
                                                   std::string plan_item_id, std::string reasoning_content,
                                                   std::string extra_text);

struct ToolDispatchServices {
    std::shared_ptr<toolcall::ToolcallService> toolcalls;
    // The tool cache a run waits for while an event rewrites it; none: no wait, and the turn
    // start and the stream handler keep no groups.
    std::shared_ptr<ToolCacheMemory> tool_cache;
    ManualConfirmDecider manual_confirm;    // empty: the run policy's
    ToolCallReporter report_tool_call;      // empty: the analytics collector
    ToolTokenUsageReporter report_tokens;   // empty: the monitoring collector
    // The confirmation event of each decision; empty: the monitoring collector.
    std::function<void(const chat::AgentContext&, const telemetry::AgentToolcallManualConfirmQuenbyParams&)>
        report_manual_confirm;
    // Whether the dynamic configuration runs the user in evaluation mode; empty: the IDE's.
    std::function<boost::asio::awaitable<bool>(chat::AgentContext)> evaluation_enabled;
    // Counts the core memories a finished response cites for one plan item: the number hit or the
    // failure's text. Empty: nothing is counted.
    CoreMemoryHits hit_core_memories;
};

// What the dispatch of one response needs.
struct ToolDispatchInputs {
    PlanContext& plan_context;
    chat::SharedChatContextEntity chat_context;
    TurnMessageSender sender;
    SharedTaskEntity task;
    ToolDispatchServices services;
    ToolTurnState& state;
    // The response's message records from `first_position` on; new ones are made by `new_item`.
    std::vector<chat::MessageInfo>& records;
    std::size_t first_position = 0;
    std::function<chat::MessagePlanItem()> new_item;
    // The turn's finished plan items, appended to in call order.
    std::vector<PlanItem>& plan_items;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
};

// ---- the streaming tools of a task ----

// The task's streaming tools for its current message, made by the tool-call service on the first
// request; none without a task or a service.
std::shared_ptr<const toolcall::StreamingToolList> task_streaming_tools(
    const SharedTaskEntity& task, const std::shared_ptr<toolcall::ToolcallService>& toolcalls);

// Adds the list's tools to a collect that does not have them under their names.
void add_streaming_tools(toolcall::ToolCollect& collect, const toolcall::StreamingToolList& list);

// One lifecycle event (0 generated, 1 generating, 3 end, 4 abort) of a call whose tool streams its
// arguments; nothing for any other tool.
struct StreamLifecycleEvent {
    SharedTaskEntity task;
    std::shared_ptr<toolcall::ToolcallService> toolcalls;
    std::shared_ptr<const chat::AgentContext> request;
    std::shared_ptr<const model::CustomModel> model;
    std::string tool_name;
    std::string toolcall_id;
    boost::json::value params;
    std::uint8_t kind = 1;
};
boost::asio::awaitable<void> send_stream_lifecycle_event(StreamLifecycleEvent event);

// Runs the calls one after another (their result handling in parallel when there are several) and
// sends every record of the response to the IDE at the end. A failed call becomes a failed result;
// only a stop of the turn (`TaskCanceled`) or a closed channel toward the IDE ends the dispatch.
// Answers whether a call asks the turn to stop after this step.
boost::asio::awaitable<std::expected<bool, task::TaskExecError>> dispatch_tool_calls(
    ToolDispatchInputs in, std::vector<PlanItemLLMResponseToolcall> calls);

// ---- the user's decisions ----

// The wait of one call: the decision registered under `key`, raced against a new query of the
// task, the turn's stop and the task's end. A new query is a rejection "Interrupted by new query";
// a stop or the task's end is `TaskCanceled`; the registration is gone whatever ends the wait.
struct DecisionWait {
    framework::core::FrameworkTask control;
    base::CancellationToken stop;
    base::CancellationToken task_ended;
};
boost::asio::awaitable<std::expected<framework::core::UserAction, task::TaskExecError>> wait_for_decision(
    DecisionWait wait, framework::core::FrameworkTask::DecisionTicket ticket);

// The per-file decisions of a patch: one wait per key, all registered before `show` puts the
// items in front of the user. A new query ends them all with "Interrupted by new query", a stop
// or the task's end with `TaskCanceled`; each registration is removed whatever ends the wait.
// `decided` is told each file's new status ("confirmed", "skipped", or "unconfirmed" again, with
// the run mode that decided it, when a change of the user's auto-run configuration still leaves
// the file to be confirmed: `recheck`; without one the file is asked again).
struct SubDecision {
    std::string key;
    std::size_t index = 0;
};
struct SubDecisionRechecked {
    bool needs_confirm = true;
    std::optional<std::string> run_mode;  // "alwaysAsk", "whitelist", "alwaysRun"
};
using SubDecisionSeen =
    std::function<void(const SubDecision&, const std::string& status, const std::optional<std::string>& run_mode)>;
using SubDecisionsShown = std::function<std::expected<void, task::TaskExecError>()>;
using SubDecisionRecheck = std::function<boost::asio::awaitable<SubDecisionRechecked>(SubDecision)>;
// The FileOp check of one call (when the user's `file_op_outside_workspace` switch is on): whether
// the files it names outside every workspace folder wait for the user under the auto-run
// configuration, which the IDE is asked for only when there is such a file. Patch calls name the
// files of their patch.
boost::asio::awaitable<bool> needs_workspace_confirm(std::shared_ptr<const chat::AgentContext> request,
                                                     std::string tool_name, boost::json::value params);
// One file operation of a patch judged again after a change of the user's auto-run configuration,
// with the file-op mode that decided it (none when no file lies outside).
boost::asio::awaitable<SubDecisionRechecked> recheck_file_op_confirmation(
    std::shared_ptr<const chat::AgentContext> request, toolcall::ToolName kind, boost::json::value params);
// The same for the file operation at `index` of the patch's files; an index it does not have
// stays to be confirmed.
boost::asio::awaitable<SubDecisionRechecked> recheck_file_op_confirmation(
    std::shared_ptr<const chat::AgentContext> request,
    std::shared_ptr<const std::map<std::size_t, toolcall::PatchFileItem>> files, std::size_t index);

boost::asio::awaitable<std::expected<std::map<std::size_t, framework::core::UserActionDecision>, task::TaskExecError>>
wait_for_sub_decisions(DecisionWait wait, std::vector<SubDecision> entries, SubDecisionsShown show,
                       SubDecisionSeen decided, SubDecisionRecheck recheck);

// Folds per-file decisions: `Skipped` when none approved, else `Confirmed` with the rejected
// indices written as "_skip_indices" into an object `params` (when any).
ToolStatus combine_sub_decisions(const std::map<std::size_t, framework::core::UserActionDecision>& decisions,
                                 boost::json::value& params, std::set<std::size_t>& skipped);

}  // namespace corvo::plan
