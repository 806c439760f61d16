#pragma once
// The manual-confirmation decision: whether one tool call of the model may run at once or must wait
// for the user, and why.

#include "infrastructure/context/context_store.hpp"
#include "domain/records/run_policy/run_mode_info.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {
struct AgentContext;
}

namespace corvo::run_policy {

// Why a call waits for the user; the enumerators are the wire names, in wire order.
enum class ManualConfirmReason : std::uint8_t {
    user_not_enable_auto_run,
    model_judge_unsafe,
    in_deny_list,
    in_red_list,
    not_in_allow_list,
    sandbox_not_block_command,
    sandbox_unavailable,
    sandbox_execute_failure,
    sandbox_to_recovery_user_manual_recovery_kernel,
    sandbox_to_recovery_auto_recovery_needs_privilege,
    sandbox_to_recovery_auto_recovery_none_privilege,
    in_deny_list_and_not_in_allow_list,
    user_enable_protect_delete_file,
    user_enable_protect_mcp_tool,
    unsafe_only_support_internal_user,
    call_exit_plan_mode,
    call_notify_user,
    call_supabase_apply_migration,
    file_outside_workspace,
    un_handle_toolcall,
};
BOOST_DESCRIBE_ENUM(ManualConfirmReason, user_not_enable_auto_run, model_judge_unsafe, in_deny_list, in_red_list,
                    not_in_allow_list, sandbox_not_block_command, sandbox_unavailable, sandbox_execute_failure,
                    sandbox_to_recovery_user_manual_recovery_kernel,
                    sandbox_to_recovery_auto_recovery_needs_privilege,
                    sandbox_to_recovery_auto_recovery_none_privilege, in_deny_list_and_not_in_allow_list,
                    user_enable_protect_delete_file, user_enable_protect_mcp_tool, unsafe_only_support_internal_user,
                    call_exit_plan_mode, call_notify_user, call_supabase_apply_migration, file_outside_workspace,
                    un_handle_toolcall)

// The wire name of a reason.
std::string_view confirm_reason_as_str(ManualConfirmReason reason);

// The verdict for one tool call.
struct ManualConfirmInfo {
    bool need_manual_confirm = false;
    std::optional<ManualConfirmReason> manual_confirm_reason;
    RunModeInfo run_mode_info;

    bool operator==(const ManualConfirmInfo&) const = default;
};
CORVO_JSON_RECORD(ManualConfirmInfo, (),
                  (need_manual_confirm, manual_confirm_reason, run_mode_info))
constexpr json::RecordOptions corvo_json_options(const ManualConfirmInfo*) {
    return {.flattened = run_mode_info_flattened};
}

// Per-call keys of the request's key-value store, each followed by the tool-call id.
using context::history_run_mode_key;
using context::history_sandbox_status_key;
using context::run_command_in_sandbox_key;

// Whether the decision for the call sent it into the sandbox: the call's own key or the bare key
// is in the request's store.
bool runs_in_sandbox(const chat::AgentContext& ctx, const std::string& toolcall_id);

// The value of a tool result (its JSON text) that asks for the confirmation again because its run
// in the sandbox failed; nothing for any other result.
std::optional<boost::json::value> retry_confirm_payload(std::string_view result_text);

// Decides for one tool call. `params`: the call's arguments (null when none); `prior_value`: the
// result of an earlier sandboxed run of the same command that failed inside the sandbox (only its
// presence counts); `allow_unsafe_auto_run`: whether the "unsafeAutoRun" confirm mode may take
// effect. Never fails: a failing source (IDE, dynamic configuration, sandbox) is logged and
// replaced by its default.
boost::asio::awaitable<ManualConfirmInfo> need_manual_confirm(boost::json::value params,
                                                              std::optional<boost::json::value> prior_value,
                                                              std::shared_ptr<const chat::AgentContext> ctx,
                                                              std::string toolcall_id, std::string tool_name,
                                                              bool allow_unsafe_auto_run);

}  // namespace corvo::run_policy

CORVO_JSON_RECORD_EXTERN(corvo::run_policy::ManualConfirmInfo);
