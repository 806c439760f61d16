#pragma once
// Tool call execution of the v3 agents: one call from the model's answer to its recorded result
// (registration, the user's confirmation, the tool run through the agent's tool box, the record's
// final state, the tool-result message), the skip of a call the user declined, the record of a
// call rejected before it could run, and the early run of a call whose arguments still stream.

#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"

#include "framework/llm/llm_stream_parser.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvo::agent_v3 {

// Runs one tool call to its recorded result; the run state's messages receive the tool-result
// message. A call that needs the user's decision waits for it on the agent's task.
boost::asio::awaitable<ToolcallExecution> toolcall_execute(std::shared_ptr<const ToolcallExecutionContext> ctx, ToolcallInput input,
                                                           framework::agent::RunState& run_state);

// ---- confirmation ----

// The call waits for the user: the record's id, the call and the agent. The decision slot is
// registered before the IDE sees the record, so no decision can arrive unheard.
struct ToolConfirmRequest {
    std::string record_id;
    framework::ToolCall tool_call;
    std::string agent_id;
    std::string task_id;
    std::optional<framework::core::FrameworkTask::DecisionTicket> ticket;
};

struct NoDecisionNeeded {};

using ConfirmationAnswer = std::variant<NoDecisionNeeded, ToolConfirmRequest>;

// Resets the record to PendingConfirmation, lets the run policy judge the tools that can be
// dangerous and copies its findings into the record; confirms and stores it when no decision is
// due. The IDE receives the record's view in every case.
boost::asio::awaitable<std::expected<ConfirmationAnswer, framework::core::AgentError>> check_toolcall_confirmation(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<boost::json::value> interrupt_value,
    framework::ToolCall tool_call, ToolCallModel& record);

// Confirms the record and stores it.
boost::asio::awaitable<std::expected<NoDecisionNeeded, framework::core::AgentError>> confirm_and_save_toolcall(
    std::shared_ptr<const ToolcallExecutionContext> ctx, ToolCallModel& record);

// ---- skip ----

// The note the model reads for a call the user skipped ("ExitPlanMode" has a snippet instead).
std::string skipped_toolcall_note(std::string_view tool_name);

// Marks the stored record of the call Skipped, tells the IDE and analytics, and appends the
// tool-result message with the skip note to the run state. The outcome's text is empty.
boost::asio::awaitable<ToolcallExecution> apply_user_decision_to_toolcall(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                          framework::ToolCall tool_call,
                                                                          framework::agent::RunState& run_state,
                                                                          bool is_last_tool_call);

// ---- result recording ----

// What a finished tool left for the model and for the IDE's view of the call.
struct FinishedToolResult {
    std::optional<std::string> text;
    std::optional<boost::json::value> display_params;
    std::optional<boost::json::value> display_result;
};

// "run_mcp" and "mcp_" results over 20000 characters keep their first 20000 and say how many
// were cut; nothing when no shortening applies.
std::optional<std::string> truncate_mcp_result(std::string_view tool_name, const std::optional<std::string>& text);

// "running", "skipped" or "done" by the record's state.
std::string_view toolcall_status_text(const ToolCallState& state);

// Tokens of a text as the metrics count them: bytes / 3.3 rounded up, within 32 bits.
std::int32_t estimate_tokens(std::string_view text);
// The same for a text of `bytes` bytes.
std::int32_t estimate_tokens(std::size_t bytes);

// The tool-result message of a call: the rendered save prompt with its reminders, stored in the
// agent's history.
boost::asio::awaitable<std::expected<framework::Message, framework::core::AgentError>> save_toolcall_response(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<std::string> status_override,
    std::optional<boost::json::value> before_params, ToolCallModel record, std::string result,
    const framework::agent::RunState* run_state, std::optional<bool> is_last_tool_call);

// Tells the IDE the call's final view, saves the tool-result message and appends it to the run
// state.
boost::asio::awaitable<std::expected<void, framework::core::AgentError>> record_toolcall_result(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<boost::json::value> before_params, ToolCallModel record,
    framework::agent::RunState& run_state, FinishedToolResult result, bool is_last_tool_call);

// A call rejected before it could run: the assistant message that carried it and the tool-result
// message that gives the reason, both stored.
struct FailedToolcallMessages {
    framework::Message assistant;
    framework::Message tool_result;
};
boost::asio::awaitable<std::expected<FailedToolcallMessages, framework::core::AgentError>> record_failed_toolcall(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::string assistant_text, framework::ToolCall tool_call,
    std::string error_message, framework::agent::RunState& run_state);
// Only the tool-result message of such a call, stored, for an answer whose assistant message is
// stored with its other calls.
boost::asio::awaitable<std::expected<framework::Message, framework::core::AgentError>> record_failed_toolcall_result(
    std::shared_ptr<const ToolcallExecutionContext> ctx, framework::ToolCall tool_call, std::string error_message,
    framework::agent::RunState& run_state);

// ---- streaming ----

// Starts the tool of a call whose arguments still stream; the tool reads the updates itself. Only
// success or the error's text ("Internal error: " + cause) comes back: the model's result comes
// from the regular execution of the complete call.
boost::asio::awaitable<std::expected<void, std::string>> execute_streaming_tool_call(
    std::shared_ptr<const ToolcallExecutionContext> ctx, framework::ToolCall tool_call,
    framework::llm::ToolCallUpdates updates);

// The model-stream parser's tool-call handler over the agent context: each call runs
// execute_streaming_tool_call; a failure ends the handler with InternalError carrying its text
// ("Internal error: " + cause).
framework::llm::ToolCallHandler streaming_tool_executor(std::shared_ptr<const ToolcallExecutionContext> ctx);

}  // namespace corvo::agent_v3
