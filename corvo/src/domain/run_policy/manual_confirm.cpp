#include "domain/run_policy/manual_confirm.hpp"

#include "domain/records/chat/agent_context.hpp"

#include <array>

namespace corvo::run_policy {

std::string_view confirm_reason_as_str(ManualConfirmReason reason) {
    static constexpr std::array<std::string_view, 20> names = {
        "user_not_enable_auto_run",
        "model_judge_unsafe",
        "in_deny_list",
        "in_red_list",
        "not_in_allow_list",
        "sandbox_not_block_command",
        "sandbox_unavailable",
        "sandbox_execute_failure",
        "sandbox_to_recovery_user_manual_recovery_kernel",
        "sandbox_to_recovery_auto_recovery_needs_privilege",
        "sandbox_to_recovery_auto_recovery_none_privilege",
        "in_deny_list_and_not_in_allow_list",
        "user_enable_protect_delete_file",
        "user_enable_protect_mcp_tool",
        "unsafe_only_support_internal_user",
        "call_exit_plan_mode",
        "call_notify_user",
        "call_supabase_apply_migration",
        "file_outside_workspace",
        "un_handle_toolcall",
    };
    return names[static_cast<std::size_t>(reason)];
}

boost::asio::awaitable<ManualConfirmInfo> need_manual_confirm(boost::json::value, std::optional<boost::json::value>,
                                                              std::shared_ptr<const chat::AgentContext>,
                                                              std::string, std::string, bool) {
    // Until the policy is in place every call runs.
    co_return ManualConfirmInfo();
}

}  // namespace corvo::run_policy
