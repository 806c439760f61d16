#include "domain/agent_v3/service/toolcall/execution_steps.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

namespace corvo::agent_v3 {

using framework::core::AgentError;

std::string skipped_toolcall_note(std::string_view tool_name) {
    if (tool_name == "delete_file")
        return "\n<toolcall_skipped_note>\nThe delete operation is skipped by user, the user want to keep these files "
               "and you MUST not delete these files in next steps.\n</toolcall_skipped_note>\n";
    if (tool_name == "run_command")
        return "\n<toolcall_skipped_note>\nThis command execution was skipped by user because it was either deemed "
               "unnecessary or had been previously executed successfully.\nYou MUST avoid using similar commands in "
               "next steps.\n</toolcall_skipped_note>\n";
    if (tool_name == "run_mcp")
        return "\n<toolcall_skipped_note>\nThis run_mcp execution was skipped by user because it was either deemed "
               "unnecessary or had been previously executed successfully.\nYou MUST avoid using similar commands in "
               "next steps.\n</toolcall_skipped_note>\n";
    return "\n<toolcall_skipped_note>\nThis " + std::string(tool_name) +
           " execution was skipped by user because it was either deemed unnecessary or had been previously executed "
           "successfully.\nYou MUST avoid using similar commands in next steps.\n</toolcall_skipped_note>";
}

boost::asio::awaitable<ToolcallExecution> apply_user_decision_to_toolcall(std::shared_ptr<const ToolcallExecutionContext> ctx,
                                                                          framework::ToolCall tool_call,
                                                                          framework::agent::RunState& run_state,
                                                                          bool is_last_tool_call) {
    auto& services = *ctx->services;
    auto stored = co_await ctx->repository->get_tool_call_record(tool_call.id);
    if (!stored) co_return toolcall_steps::internal(stored.error().text());
    ToolCallModel record = std::move(*stored);
    auto skipped = record.to_skipped();
    if (!skipped) co_return toolcall_steps::internal(skipped.error().text());
    toolcall_steps::publish(ctx, record);
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return toolcall_steps::internal(saved.error().text());
    services.report_skipped_tool_call(record);

    const bool plan_exit = record.name == "ExitPlanMode";
    std::optional<std::string> status_override;
    std::string note;
    if (plan_exit) {
        status_override = "cancelled";
        note = co_await services.model_snippet(SnippetTable::General, "system_reminder_plan_mode_rejected");
    } else {
        note = skipped_toolcall_note(record.name);
    }
    auto message = co_await save_toolcall_response(ctx, std::move(status_override), std::nullopt, record,
                                                   std::move(note), &run_state, is_last_tool_call);
    if (!message) co_return std::unexpected(std::move(message.error()));
    run_state.messages.push_back(std::move(*message));
    co_return ToolcallOutcome();
}

}  // namespace corvo::agent_v3
