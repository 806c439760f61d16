#pragma once
// One response's tool-call dispatch as the units of the server-driven loop share it: a call
// between its dispatch and its result, the dispatch's state, and the steps of a call's
// confirmation (a unit of their own).

#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/toolcall/toolcall_entity.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::plan::dispatch_steps {

using framework::core::FrameworkTask;
using task::TaskExecError;

// One tool call between its dispatch and its result handling.
struct PreparedCall {
    PlanItemLLMResponseToolcall call;
    std::string tool_id;
    std::string tool_name;  // after alias resolution
    std::size_t position = 0;
    PlanItem plan_item;
    std::optional<run_policy::ManualConfirmInfo> confirm;
    // A command run at once in the sandbox; when it stands, it is the call's result.
    std::optional<toolcall::ToolcallEntity> pre_run;
    bool pre_run_stands = false;
    // Whether "tool_call_run" is reported before the run; a writing tool's later calls on the
    // same message record report none.
    bool run_event = true;
    bool known_tool = true;
    ToolCallEventValues analytics;
    ToolCallReporter report;
    chat::SharedChatContextEntity chat_context;
};

// What the result handling of one call gives back.
struct ToolExecutionOutcome {
    std::optional<std::string> tool_id;  // absent for a call handed to a background job
    std::string tool_name;
    PlanItem plan_item;
    std::optional<toolcall::ToolcallEntity> record;
};

using Outcome = std::expected<ToolExecutionOutcome, TaskExecError>;

struct Dispatch {
    ToolDispatchInputs& in;
    std::shared_ptr<const chat::AgentContext> request;
    std::shared_ptr<const model::CustomModel> model;
    toolcall::ToolCollect collect;
    std::optional<FrameworkTask> control;
    bool internal_user = false;
    bool file_op_switch = false;

    chat::MessageInfo& record(std::size_t position) {
        auto& records = in.records;
        while (records.size() <= position)
            records.push_back(chat::make_message_info(in.new_item ? in.new_item() : chat::MessagePlanItem()));
        auto& info = records[position];
        if (!info.plan_item) info.plan_item = in.new_item ? in.new_item() : chat::MessagePlanItem();
        return info;
    }

    DecisionWait decision_wait() const {
        return DecisionWait{*control, in.chat_context->child_cancellation_token(),
                            in.task ? in.task->ended_token() : base::CancellationToken()};
    }
};

std::string json_quoted(std::string_view text);
std::string optional_debug(const std::optional<std::string>& text);
boost::json::value result_value(const toolcall::ToolcallResult& result);
// One item per file of a patch call; the message itself for any other call. Sending never waits.
std::expected<void, TaskExecError> file_op_split_confirm(const chat::AgentContext& context,
                                                         const TurnMessageSender& sender,
                                                         const chat::MessageInfo& message);

// What the tool-call service needs to run one call.
toolcall::RunToolInput run_input_of(toolcall::ToolCollect collect, std::shared_ptr<const chat::AgentContext> request,
                                    std::shared_ptr<const model::CustomModel> model, toolcall::SharedToolcallMap results,
                                    const PreparedCall& p);

// A command the run policy sent into the sandbox runs at once. When the sandbox asks for a run
// outside it, the user decides: approved, the call runs again outside the sandbox; declined, the
// sandboxed result stands.
boost::asio::awaitable<std::expected<void, TaskExecError>> sandbox_pre_run(Dispatch& d, PreparedCall& p);
// The confirmation step of one call whose status is UnConfirmed.
boost::asio::awaitable<std::expected<void, TaskExecError>> confirm_call(Dispatch& d, PreparedCall& p);

}  // namespace corvo::plan::dispatch_steps
