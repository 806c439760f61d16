/*
 * Decides by name whether a monitoring event may be sent. The current mode comes from one
 * process-wide source, installed by set_privacy_mode_source and guarded by a mutex; without a
 * source the mode is unknown, which restricts events just as privacy mode does.
 */
#include "infrastructure/telemetry/privacy.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace corvo::telemetry {
namespace {

// Keep the size equal to the number of entries: a larger size would leave empty names at the end,
// and an event with an empty name would then match.
constexpr std::array<std::string_view, 35> allow_list = {
    "kesto_ai_completion_execute",
    "kesto_corvo_model_llm_stream",
    "kesto_corvo_model_llm_stream_first_token",
    "kesto_corvo_history_v2_summary",
    "kesto_corvo_toolcall",
    "kesto_corvo_history_v2_load",
    "kesto_corvo_task_plan_first_token",
    "kesto_corvo_task_plan_final_token",
    "kesto_corvo_task_plan_finish",
    "kesto_corvo_task_plan_retry",
    "process_startup_event",
    "kesto_ai_chat_first_token",
    "kesto_corvo_task_plan_all",
    "kesto_ai_front_response",
    "kesto_ai_completion_extension_active",
    "kesto_device_register_init",
    "kesto_ai_chat_view_init",
    corvo_start_manager_event,
    "kesto_corvo_db_init",
    corvo_error_event,
    "kesto_ai_start_mcp",
    "kesto_corvo_model_llm_render_token_usage",
    "kesto_ai_mcp_call_tool",
    "kesto_ai_mcp_call_success",
    "kesto_ai_start_mcp_failed",
    "kesto_ai_catch_mcp_error",
    "extensionHostCrash",
    "utilityprocesscrash",
    "kesto_ai_apply_finished",
    "kesto_ai_completion_extension_crash",
    "kesto_ai_mcp_call_failed",
    "kesto_corvo_db_error",
    "kesto_ai_asr_error",
    "kesto_corvo_task_plan_sub_agents",
    "kesto_corvo_react_error",
};

std::mutex source_mutex;
// Call with source_mutex held. The pointer is allocated and never freed, so threads still
// reporting while the process exits do not meet a destroyed object.
std::shared_ptr<const PrivacyModeSource>& source() {
    static auto* s = new std::shared_ptr<const PrivacyModeSource>();
    return *s;
}

}  // namespace

bool is_privacy_allowed_event(std::string_view name) {
    return std::find(allow_list.begin(), allow_list.end(), name) != allow_list.end();
}

void set_privacy_mode_source(std::shared_ptr<const PrivacyModeSource> s) {
    std::lock_guard lock(source_mutex);
    source() = std::move(s);
}

PrivacyMode current_privacy_mode(const DrelmEventContext* context) {
    std::shared_ptr<const PrivacyModeSource> s;
    {
        // The lock covers only the copy. The source is called outside it, so a slow source does
        // not block others, and the copy keeps it alive if it is replaced meanwhile.
        std::lock_guard lock(source_mutex);
        s = source();
    }
    return s ? s->privacy_mode(context) : PrivacyMode::unknown;
}

bool telemetry_event_allowed(std::string_view name, const DrelmEventContext* context) {
    // The mode is queried first even for listed names, so the source gets to see the context of
    // each event judged; swapping the operands would lose that.
    return current_privacy_mode(context) == PrivacyMode::off || is_privacy_allowed_event(name);
}

}  // namespace corvo::telemetry
