#include "infrastructure/telemetry/events/tool_events.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace corvo::telemetry {
namespace bj = boost::json;

#define CORVO_DRELM_ENCODER(T) \
    bj::value drelm_json(const T& v) { return json::encode(v); }
CORVO_DRELM_ENCODER(CommandMetricsParams)
CORVO_DRELM_ENCODER(ProjectShallowMementoParams)
CORVO_DRELM_ENCODER(ProjectShallowMementoParamsMetrics)
CORVO_DRELM_ENCODER(CkgJrpcCallFailedPayload)
CORVO_DRELM_ENCODER(HandlerMetricsParams)
CORVO_DRELM_ENCODER(HandlerMetrics)
CORVO_DRELM_ENCODER(ViewFileDrelmEventPayload)
CORVO_DRELM_ENCODER(ViewFileDrelmEventMetrics)
CORVO_DRELM_ENCODER(ToolcallEventParams)
CORVO_DRELM_ENCODER(ToolcallMcpEventParams)
CORVO_DRELM_ENCODER(AgentToolcallManualConfirmQuenbyParams)
CORVO_DRELM_ENCODER(ToolcallSpecialGetDiagnosticsAfterFinishParams)
CORVO_DRELM_ENCODER(ToolcallSpecialGetDiagnosticsAfterFinishMetrics)
CORVO_DRELM_ENCODER(AgentToolRunCommandResultDrelmParams)
CORVO_DRELM_ENCODER(DrelmToolcallCustomEventParams)
CORVO_DRELM_ENCODER(SandboxSupportCheckParams)
CORVO_DRELM_ENCODER(ApplyEventParams)
CORVO_DRELM_ENCODER(SearchReplaceEventParams)
CORVO_DRELM_ENCODER(ReadImageDrelmEventPayload)
CORVO_DRELM_ENCODER(ReadImageDrelmEventMetrics)
CORVO_DRELM_ENCODER(SearchByRegexEventParams)
CORVO_DRELM_ENCODER(SearchByRegexEventMetrics)
#undef CORVO_DRELM_ENCODER

CkgJrpcCallFailedPayload ckg_jrpc_timeout(std::string method, std::string_view timeout_text) {
    std::string msg = "jsonrpc call " + method + " timeout (" + std::string(timeout_text) + ")";
    return {std::move(method), "timeout", std::move(msg)};
}

std::optional<std::int32_t> parse_response_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

HandlerMetrics handler_metrics_of(const DrelmEvent& event) {
    auto text = drelm_event_extra(event.extras(), "response_size_bytes");
    if (!text) return {};
    return {parse_response_size(*text)};
}

std::int32_t capped_chars(std::uint64_t size) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

bj::object custom_tool_not_found_payload(std::string_view model_name, std::span<const std::string> not_found_tools) {
    std::string joined;
    for (std::size_t i = 0; i < not_found_tools.size(); ++i) {
        if (i) joined += ',';
        joined += not_found_tools[i];
    }
    bj::object o;
    o["model_name"] = model_name;
    o["not_found_tools"] = joined;
    return o;
}

std::string shell_execute_strategy_of(const std::optional<bj::object>& common_params) {
    if (!common_params) return {};
    const auto* v = common_params->if_contains("shell_execute_strategy");
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string());
}

namespace {

constexpr std::array<std::string_view, 20> manual_confirm_reasons = {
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

constexpr std::array<std::string_view, 5> sandbox_failures = {"create_sandbox_failed", "sdk_crash",
                                                              "process_launch_failed", "process_crashed",
                                                              "init_failed"};

}  // namespace

std::string_view manual_confirm_reason_text(std::optional<int> code) {
    if (!code || *code < 0 || *code >= static_cast<int>(manual_confirm_reasons.size())) return "unknown";
    return manual_confirm_reasons[static_cast<std::size_t>(*code)];
}

std::string join_commands(const std::optional<std::vector<std::string>>& list) {
    std::string out;
    if (!list) return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) out += ',';
        out += (*list)[i];
    }
    return out;
}

std::int32_t command_exit_code(std::optional<std::int64_t> code) {
    if (!code || *code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max())
        return -1;
    return static_cast<std::int32_t>(*code);
}

std::optional<std::string_view> sandbox_failure_text(int state) {
    if (state < 2 || state > 6) return std::nullopt;
    return sandbox_failures[static_cast<std::size_t>(state - 2)];
}

void report_sandbox_support_check(const DrelmEventContext& ctx, std::string_view check_type,
                                  std::optional<std::string> error_message) {
    end_drelm_event(DrelmEvent(), ctx, DrelmName::sandbox_support_check,
                    SandboxSupportCheckParams{"false", std::string(check_type), std::move(error_message)});
}

void report_apply_event(const DrelmEventContext& ctx, DrelmEvent event, ApplyInvokeType invoke_type,
                        std::string_view agent_type, std::string_view model_name, bool exceed_line_limit,
                        const std::optional<std::string>& failed_reason) {
    end_drelm_event(std::move(event), ctx, DrelmName::apply_invoke,
                    ApplyEventParams{invoke_type, std::string(model_name), failed_reason ? "failed" : "success",
                                     std::string(agent_type), failed_reason.value_or(""),
                                     exceed_line_limit ? "true" : "false"});
}

void report_search_attempts(const DrelmEventContext& ctx, std::string_view session_id,
                            std::span<const FailedSearchAttempt> failed, std::optional<SearchMethod> matched) {
    for (const auto& a : failed) {
        auto method = json::to_json_text(a.method);
        CORVO_LOG_INFO("search_attempt_failed, method: {}, reason: {}, is_final_attempt: {}",
                       method.substr(1, method.size() - 2), a.reason, a.is_final_attempt);
        end_drelm_event(DrelmEvent(), ctx, DrelmName::apply_search_replace,
                        SearchReplaceEventParams{std::string(session_id), a.method, a.is_final_attempt ? "true" : "false",
                                                 "failed", a.reason});
    }
    if (matched) {
        auto method = json::to_json_text(*matched);
        CORVO_LOG_INFO("search_success, method: {}", method.substr(1, method.size() - 2));
        end_drelm_event(DrelmEvent(), ctx, DrelmName::apply_search_replace,
                        SearchReplaceEventParams{std::string(session_id), *matched, "true", "success", "none"});
    } else if (!failed.empty()) {
        auto method = json::to_json_text(failed.back().method);
        CORVO_LOG_INFO("search_failed, final_reason: {}, final_method: {}", failed.back().reason,
                       method.substr(1, method.size() - 2));
    }
}

void report_search_by_regex_failure(const DrelmEventContext& ctx, DrelmEvent event, std::string_view model_name,
                                    std::string_view search_level, std::string_view failed_reason) {
    end_drelm_event(std::move(event), ctx, DrelmName::toolcall_search_by_regex,
                    SearchByRegexEventParams{std::string(search_level), std::string(model_name),
                                             std::string(failed_reason), "failed"});
}

}  // namespace corvo::telemetry
