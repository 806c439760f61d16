/*
 * Decides whether a tool call must wait for the user, and saves its record as confirmed when it
 * need not. check_toolcall_confirmation gets the answer from evaluate_manual_confirmation,
 * attaches a decision ticket when the answer is a request, and then publishes the record. The
 * record travels by reference through this path, so the state and run mode info written here are
 * what the caller sees afterwards, also when an error is returned.
 */
#include "domain/agent_v3/service/toolcall/execution_steps.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "domain/run_policy/policy_helpers.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

namespace corvo::agent_v3 {

namespace bj = boost::json;
using framework::core::AgentError;

namespace {

std::string or_unknown(const std::optional<std::string>& text) { return text ? *text : std::string("unknown"); }

// A missing list reads "unknown" while an empty one gives "", so the event keeps the two apart.
// The items "ls" and "git" give "ls,git".
std::string joined_or_unknown(const std::optional<std::vector<std::string>>& list) {
    if (!list) return "unknown";
    std::string out;
    for (const auto& item : *list) {
        if (!out.empty()) out += ",";
        out += item;
    }
    return out;
}

void emit_manual_confirm_event(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record,
                               const run_policy::ManualConfirmInfo& info) {
    using tracing::Field;
    const std::string reason = info.manual_confirm_reason
                                   ? std::string(run_policy::confirm_reason_as_str(*info.manual_confirm_reason))
                                   : std::string("unknown");
    // auto_run is the inverse of need_manual_confirm, and a record without parameters is reported
    // with the text "null".
    tracing::Fields fields{
        Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_toolcall_manual_confirm")},
        Field{"chat_model", ctx->agent.model_name},
        Field{"chat_session_id", ctx->agent.chat_session_id},
        Field{"user_message_id", ctx->agent.user_message_id},
        Field{"toolcall_name", record.name},
        Field{"toolcall_params", record.params ? bj::serialize(*record.params) : std::string("null")},
        Field{"manual_confirm_reason", reason},
        Field{"auto_run", std::string(info.need_manual_confirm ? "false" : "true")},
        Field{"auto_run_mode", or_unknown(info.run_mode_info.run_mode)},
        Field{"running_command_list", joined_or_unknown(info.run_mode_info.running_command_list)},
        Field{"block_command_list", joined_or_unknown(info.run_mode_info.block_command_list)},
        Field{"run_mode_version", or_unknown(info.run_mode_info.run_mode_version)},
        Field{"now_run_mode", or_unknown(info.run_mode_info.now_run_mode)},
    };
    tracing::event(tracing::drelm_target, tracing::Level::info, fields);
}

boost::asio::awaitable<std::expected<ConfirmationAnswer, AgentError>> evaluate_manual_confirmation(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<bj::value> interrupt_value, framework::ToolCall tool_call,
    ToolCallModel& record) {
    // The pending state is set whatever state the record came in with; a call that has to wait for
    // the user leaves with it still set.
    record.state = ToolCallPhase::PendingConfirmation;
    // Tools that are not MCP tools skip the policy: no confirm event is sent and run_mode_info
    // stays as it was.
    if (!run_policy::is_mcp_tool(record.name)) {
        auto confirmed = co_await confirm_and_save_toolcall(ctx, record);
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
        co_return ConfirmationAnswer(NoDecisionNeeded{});
    }
    // The evaluation switch is awaited only when the request itself does not already allow auto
    // run.
    bool allow_unsafe = ctx->agent.request_auto_run;
    if (!allow_unsafe) allow_unsafe = co_await ctx->services->evaluation_enabled(ctx->chat);
    run_policy::ManualConfirmInfo info =
        co_await ctx->services->need_manual_confirm(record, std::move(interrupt_value), allow_unsafe, ctx->chat);
    // Stored before the branch, so that the save in confirm_and_save_toolcall already carries the
    // run mode the decision was based on.
    record.run_mode_info = info.run_mode_info;
    emit_manual_confirm_event(ctx, record, info);
    // The record is not saved on this branch, and the request still lacks its ticket, which
    // check_toolcall_confirmation adds.
    if (info.need_manual_confirm) {
        ToolConfirmRequest request;
        request.record_id = record.id;
        request.tool_call = tool_call;
        request.agent_id = ctx->agent.agent_id;
        request.task_id = ctx->agent.task_id;
        co_return ConfirmationAnswer(std::move(request));
    }
    auto confirmed = co_await confirm_and_save_toolcall(ctx, record);
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    co_return ConfirmationAnswer(NoDecisionNeeded{});
}

}  // namespace

// A refused state change returns before the save. When the save itself fails, the record in memory
// has already changed state. Both failures come back as internal errors.
boost::asio::awaitable<std::expected<NoDecisionNeeded, AgentError>> confirm_and_save_toolcall(
    std::shared_ptr<const ToolcallExecutionContext> ctx, ToolCallModel& record) {
    auto confirmed = record.to_confirmed();
    if (!confirmed) co_return toolcall_steps::internal(confirmed.error().text());
    auto saved = co_await ctx->repository->save_tool_call_record(record);
    if (!saved) co_return toolcall_steps::internal(saved.error().text());
    co_return NoDecisionNeeded{};
}

boost::asio::awaitable<std::expected<ConfirmationAnswer, AgentError>> check_toolcall_confirmation(
    std::shared_ptr<const ToolcallExecutionContext> ctx, std::optional<bj::value> interrupt_value, framework::ToolCall tool_call,
    ToolCallModel& record) {
    auto answer = co_await evaluate_manual_confirmation(ctx, std::move(interrupt_value), tool_call, record);
    // The decision slot exists before the IDE can show the call and answer it.
    if (answer && ctx->task) {
        // An answer that needs no decision gets no slot, and without a task the request goes out
        // with no ticket registered.
        if (auto* request = std::get_if<ToolConfirmRequest>(&*answer)) {
            auto executor = co_await boost::asio::this_coro::executor;
            request->ticket.emplace(ctx->task->register_user_decision(record.id, executor));
        }
    }
    // Runs for errors too, so the IDE gets the record in whatever state it reached.
    toolcall_steps::publish(ctx, record);
    co_return answer;
}

}  // namespace corvo::agent_v3
