#pragma once
// What the execution of one v3 tool call works with: the call as the model made it, the agent it
// runs for (identity, settings, tool box, tool-name map, task), the stores and reporters it uses,
// and what it hands back to the planning loop.

#include "domain/agent_v3/model/tool_call.hpp"
#include "domain/agent_v3/repo/tool_call_repository.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/tool_call_model.hpp"
#include "domain/run_policy/auto_run_config.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "framework/agent/execution.hpp"
#include "framework/agent/job_clock.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "framework/core/task_control.hpp"
#include "framework/message.hpp"
#include "framework/tool/tool_box.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::chat {
struct AgentContext;
}

namespace corvo::agent_v3 {

// The report of a streamed call's early start; no record exists yet.
struct StreamingStartReport {
    std::string tool_name;
    std::string mcp_server_name;
    std::optional<std::string> skill_name;
    run_policy::RunModeResolution auto_run;
};

// Which per-model snippet table a lookup reads.
enum class SnippetTable : std::uint8_t { General, VondBuilder };

// The agent a tool call runs for, as the execution reads it.
struct ToolcallAgentInfo {
    std::string agent_id;
    std::string agent_display_name;
    std::optional<std::string> sub_agent_call_description;
    std::string agent_run_id;
    std::string chat_session_id;
    std::string user_message_id;
    std::string task_id;
    // The name of the agent's current model.
    std::string model_name;
    // The run's configuration, shared with the run; never null.
    std::shared_ptr<const V2RunTaskConfig> run_config = std::make_shared<const V2RunTaskConfig>();
    // The turn's request has its auto-run switch set.
    bool request_auto_run = false;
    // The agent's finish-tool gate and tool trimming (its definition settings): both on, a failing
    // "agent_finish" call counts as the sub-agent's finish.
    bool finish_tool_gate = false;
    bool tool_trimming = false;
    // Modes handed to the tools.
    std::uint8_t mode_code = 0;
};

// What the execution asks of the agent's event sink, analytics and stores besides the tool-call
// records.
class ToolcallServices {
public:
    virtual ~ToolcallServices() = default;

    // Hands the record's view to the agent's tool-call event sink; never fails.
    virtual void publish_tool_call_event(framework::core::ToolcallUpdateEvent event) = 0;
    // Analytics; never fail.
    virtual void report_tool_call(ToolCallReport report) = 0;
    virtual void report_streaming_start(StreamingStartReport report) = 0;
    virtual void report_skipped_tool_call(const ToolCallModel& record) = 0;

    // True when the agent's run has no parent run.
    virtual boost::asio::awaitable<std::expected<bool, framework::core::AgentError>> is_root_agent_run() = 0;
    virtual boost::asio::awaitable<std::expected<void, framework::core::AgentError>> save_agent_history(
        framework::Message message) = 0;

    // The per-model snippet for the agent's current model, else the table's default, else "".
    virtual boost::asio::awaitable<std::string> model_snippet(SnippetTable table, std::string name) = 0;
    virtual boost::asio::awaitable<bool> core_memory_enabled(bool is_sub_agent) = 0;

    // The run policy and configuration; by default the run policy and the dynamic configuration
    // over the context's request.
    virtual boost::asio::awaitable<run_policy::ManualConfirmInfo> need_manual_confirm(
        ToolCallModel record, std::optional<boost::json::value> interrupt_value, bool allow_unsafe_auto_run,
        std::shared_ptr<const chat::AgentContext> chat);
    virtual boost::asio::awaitable<bool> evaluation_enabled(std::shared_ptr<const chat::AgentContext> chat);
    // The IDE's auto-run configuration; nothing when the IDE cannot give it.
    virtual boost::asio::awaitable<std::optional<run_policy::AutoRunConfig>> ide_auto_run_config(
        std::shared_ptr<const chat::AgentContext> chat);
    virtual boost::asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(
        std::shared_ptr<const chat::AgentContext> chat, std::string tool_name);
};

// Borrowed by each execution for its whole life.
struct ToolcallExecutionContext {
    ToolcallAgentInfo agent;
    std::shared_ptr<ToolcallServices> services;
    // The run's tool-call records.
    std::shared_ptr<ToolCallRepository> repository;
    // Null: the agent's tool box is not initialised.
    std::shared_ptr<const framework::tool::ToolBox> tool_box;
    // The agent's tool-name map; absent when the agent has none.
    std::shared_ptr<const framework::tool::DefinitionsMap> tool_names;
    // The run's registry that the tools read (run configuration, tool-call context).
    std::shared_ptr<const framework::TypeRegistry> extensions;
    // The agent's task: the user's decisions arrive through it.
    std::optional<framework::core::FrameworkTask> task;
    // The request the call belongs to.
    std::shared_ptr<const chat::AgentContext> chat;
};

// What a v3 tool finds of its call in the extensions of its input (set by the execution before the
// tool runs): the record as it stands, its current result, the agent and whether the agent's run is
// a root run.
struct V3ToolCallContext {
    ToolCallModel record;
    framework::tool::JsonToolcallResult current_result;
    std::string agent_id;
    std::string agent_run_id;
    bool is_root_run = false;
};

// Puts the call context into the extensions (replacing an earlier one).
void attach_v3_tool_call_context(framework::tool::BaseToolContext& input, V3ToolCallContext context);
// The call context of a tool's input, when the execution attached one.
const V3ToolCallContext* v3_tool_call_context(const framework::tool::ToolContext& context);

// The record's current result as a tool reads it: Completed, its value read as a result (else
// success with the value as data); Failed, failed with the message and the failed result (an
// empty object when absent) as data; Skipped, skipped with an empty object; otherwise running
// with an empty object.
framework::tool::JsonToolcallResult current_toolcall_result(const ToolCallState& state);

// One call of the model's answer. The thought and reasoning come only with a turn's first call.
struct ToolcallInput {
    framework::ToolCall tool_call;
    std::string thought;
    std::string reasoning_content;
    // What the model stream reported for this call (arguments that did not repair, ...).
    std::optional<framework::core::LLMError> llm_error;
    bool is_last_tool_call = false;
    // The user's decision on this call, taken before this execution (a resumed run): the call is
    // not put to the user again.
    std::optional<framework::core::UserActionDecision> user_decision;
    // The time-out clock of the batch task the call runs in: stopped while the call waits for the
    // user's decision.
    std::shared_ptr<const framework::agent::JobClock> clock;
};

// What an execution hands back: the interrupt a tool's result asked for, and the user's decision
// the call was run or skipped by.
struct ToolcallOutcome {
    std::string text;
    std::optional<framework::core::InterruptReason> interrupt;
    std::optional<framework::core::UserAction> user_action;
};

using ToolcallExecution = std::expected<ToolcallOutcome, framework::core::AgentError>;

}  // namespace corvo::agent_v3
