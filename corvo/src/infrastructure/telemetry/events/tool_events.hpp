#pragma once
// Monitoring records of IDE commands, requests, tools, commands and the sandbox, file edits,
// image reads and searches, shallow-memento condensing and knowledge-graph call failures.

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/event_status.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::telemetry {

// ---- IDE commands, memento condensing, knowledge-graph calls ----

inline constexpr std::string_view command_execution_type = "corvo_server";

struct CommandMetricsParams {
    std::optional<std::string> error_msg;
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::string command;
    std::string execution_type = std::string(command_execution_type);
};
CORVO_JSON_RECORD(CommandMetricsParams, (), (error_msg, status, command, execution_type))

enum class ShallowMementoToolType { update, condense };
BOOST_DESCRIBE_ENUM(ShallowMementoToolType, update, condense)

struct ProjectShallowMementoParams {
    std::string workspace_id;
    std::string model_name;
    ShallowMementoToolType tool_type = ShallowMementoToolType::condense;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(ProjectShallowMementoParams, (), (workspace_id, model_name, tool_type, error))

struct ProjectShallowMementoParamsMetrics {
    std::uint64_t previous_memento_length = 0;
    std::uint64_t final_memento_length = 0;
};
CORVO_JSON_RECORD(ProjectShallowMementoParamsMetrics, (), (previous_memento_length, final_memento_length))

// Sent when the condensing tool's work is dropped, so every exit reports once.
using ShallowMementoReport = DrelmDropReport<ProjectShallowMementoParams, ProjectShallowMementoParamsMetrics>;

struct CkgJrpcCallFailedPayload {
    std::string method;
    std::string error_type;  // "timeout" or "jsonrpc_error"
    std::string error_msg;
};
CORVO_JSON_RECORD(CkgJrpcCallFailedPayload, (), (method, error_type, error_msg))

// "jsonrpc call <method> timeout (<timeout>)"
CkgJrpcCallFailedPayload ckg_jrpc_timeout(std::string method, std::string_view timeout_text);

// ---- requests, file views, agent factory ----

struct HandlerMetricsParams {
    std::string service;
    std::string method;
};
CORVO_JSON_RECORD(HandlerMetricsParams, (), (service, method))

struct HandlerMetrics {
    std::optional<std::int32_t> response_size_bytes;
};
CORVO_JSON_RECORD(HandlerMetrics, (), (response_size_bytes))
constexpr json::RecordOptions corvo_json_options(const HandlerMetrics*) { return {.null_for_absent = true}; }

// A decimal 32-bit signed integer with an optional sign; nothing for anything else.
std::optional<std::int32_t> parse_response_size(std::string_view text);
// The request's metrics from the "response_size_bytes" extra field of its pending event.
HandlerMetrics handler_metrics_of(const DrelmEvent& event);

struct ViewFileDrelmEventPayload {
    std::string file_path;
    std::string model_name;
    std::string read_entire_file;  // "true" or "false"
};
CORVO_JSON_RECORD(ViewFileDrelmEventPayload, (), (file_path, model_name, read_entire_file))

struct ViewFileDrelmEventMetrics {
    std::int32_t content_size_chars = 0;
    std::int32_t truncated = 0;
    std::int32_t has_outline = 0;
    std::int32_t outline_file_ext_not_supported = 0;
    std::int32_t outline_size_chars = 0;
    std::int32_t exceed_max_file_size = 0;
    std::int32_t auto_expanded = 0;
    std::int32_t actually_read_entire_file = 0;
};
CORVO_JSON_RECORD(ViewFileDrelmEventMetrics, (),
                  (content_size_chars, truncated, has_outline, outline_file_ext_not_supported, outline_size_chars,
                   exceed_max_file_size, auto_expanded, actually_read_entire_file))

// A size in characters capped at 2147483647.
std::int32_t capped_chars(std::uint64_t size);

// One per view-file call: sent on its result, its error or its drop.
using ViewFileReport = DrelmDropReport<ViewFileDrelmEventPayload, ViewFileDrelmEventMetrics>;

// {"model_name", "not_found_tools": names joined with ","}
boost::json::object custom_tool_not_found_payload(std::string_view model_name,
                                                  std::span<const std::string> not_found_tools);

// ---- tool calls ----

struct ToolcallEventParams {
    std::string toolcall_id;
    std::string toolcall_name;
    std::string toolcall_status;  // success, partial_success, failed, skipped, running, no_need_execute
    std::string model_name;
    std::string error;
    std::string shell_execute_strategy;
};
CORVO_JSON_RECORD(ToolcallEventParams, (),
                  (toolcall_id, toolcall_name, toolcall_status, model_name, error, shell_execute_strategy))

// The text under "shell_execute_strategy" in the request's common parameters; empty otherwise.
std::string shell_execute_strategy_of(const std::optional<boost::json::object>& common_params);

struct ToolcallMcpEventParams {
    std::int32_t tool_original_number = 0;
    std::int32_t tool_original_token = 0;
    std::int32_t tool_final_number = 0;
    std::int32_t tool_final_token = 0;
};
CORVO_JSON_RECORD(ToolcallMcpEventParams, (),
                  (tool_original_number, tool_original_token, tool_final_number, tool_final_token))

struct AgentToolcallManualConfirmQuenbyParams {
    std::string chat_model;
    std::string session_id;
    std::string message_id;
    std::string toolcall_name;
    std::string toolcall_params;
    std::string manual_confirm_reason = "unknown";
    std::string auto_run;
    std::string auto_run_mode = "unknown";
    std::string running_command_list;
    std::string block_command_list;
    std::string run_mode_version = "unknown";
    std::string now_run_mode = "unknown";
    std::string has_sandbox_json = "false";
    std::string has_network_control = "false";
};
CORVO_JSON_RECORD(AgentToolcallManualConfirmQuenbyParams, (),
                  (chat_model, session_id, message_id, toolcall_name, toolcall_params, manual_confirm_reason,
                   auto_run, auto_run_mode, running_command_list, block_command_list, run_mode_version,
                   now_run_mode, has_sandbox_json, has_network_control))

// The wire name of a confirmation reason code (0 to 19); "unknown" for none or another code.
std::string_view manual_confirm_reason_text(std::optional<int> code);
// Entries joined with "," and no spaces; empty for none.
std::string join_commands(const std::optional<std::vector<std::string>>& list);

struct ToolcallSpecialGetDiagnosticsAfterFinishParams {
    std::string model_name;
    std::string toolcall_success;       // "true" or "false"
    std::string fix_max_turn_exceeded;  // "true" or "false"
};
CORVO_JSON_RECORD(ToolcallSpecialGetDiagnosticsAfterFinishParams, (),
                  (model_name, toolcall_success, fix_max_turn_exceeded))

struct ToolcallSpecialGetDiagnosticsAfterFinishMetrics {
    std::uint64_t related_file_count = 0;
    std::uint64_t has_error_file_count = 0;
    std::uint64_t lint_errors_count = 0;
    std::uint64_t first_finish_turn = 0;
    std::uint64_t total_finish_turn = 0;
    std::uint64_t lint_errors_count_after_fix = 0;
    std::uint64_t has_error_file_count_after_fix = 0;
};
CORVO_JSON_RECORD(ToolcallSpecialGetDiagnosticsAfterFinishMetrics, (),
                  (related_file_count, has_error_file_count, lint_errors_count, first_finish_turn,
                   total_finish_turn, lint_errors_count_after_fix, has_error_file_count_after_fix))

// ---- commands and the sandbox ----

struct AgentToolRunCommandResultDrelmParams {
    std::string chat_model;
    std::string session_id;
    std::string message_id;
    std::string agent_type;
    std::string command;
    std::string args = "null";
    std::int32_t exit_code = -1;
    bool safe_rm_alias_hit = false;
    std::optional<std::string> safe_rm_alias_origin_command;
    std::optional<std::string> safe_rm_alias_shell_type;
    std::optional<std::string> safe_rm_alias_refuse_path;
    std::optional<std::string> safe_rm_alias_hit_list_mode;
    std::optional<std::string> safe_rm_alias_allow_or_deny_list;
    std::string status;
    std::string blocking = "false";
    std::string now_run_mode = "unknown";
    std::string hit_restricted_sandbox = "false";
    std::string hit_restricted_type = "none";
    std::string last_hit_restricted_type;
    std::optional<std::string> sandbox_restricted_log;
    std::optional<std::string> sandbox_internal_error_log;
    std::string has_sandbox_json = "false";
    std::string has_network_control = "false";
    std::string shell_execute_strategy;
};
CORVO_JSON_RECORD(AgentToolRunCommandResultDrelmParams, (),
                  (chat_model, session_id, message_id, agent_type, command, args, exit_code, safe_rm_alias_hit,
                   safe_rm_alias_origin_command, safe_rm_alias_shell_type, safe_rm_alias_refuse_path,
                   safe_rm_alias_hit_list_mode, safe_rm_alias_allow_or_deny_list, status, blocking, now_run_mode,
                   hit_restricted_sandbox, hit_restricted_type, last_hit_restricted_type, sandbox_restricted_log,
                   sandbox_internal_error_log, has_sandbox_json, has_network_control, shell_execute_strategy))

// The exit code as the record carries it: -1 when there is none or it does not fit 32 bits.
std::int32_t command_exit_code(std::optional<std::int64_t> code);
// The text of sandbox states 2 to 6; nothing for 0, 1 and unknown states.
std::optional<std::string_view> sandbox_failure_text(int state);

enum class DrelmToolcallCustomEventKind { createfileuserewrite, runcommandinstallpowershell };
BOOST_DESCRIBE_ENUM(DrelmToolcallCustomEventKind, createfileuserewrite, runcommandinstallpowershell)

struct DrelmToolcallCustomEventParams {
    DrelmToolcallCustomEventKind name = DrelmToolcallCustomEventKind::runcommandinstallpowershell;
};
CORVO_JSON_RECORD(DrelmToolcallCustomEventParams, (), (name))

struct SandboxSupportCheckParams {
    std::string supported = "false";
    std::string check_type;
    std::optional<std::string> error_message;
};
CORVO_JSON_RECORD(SandboxSupportCheckParams, (), (supported, check_type, error_message))

void report_sandbox_support_check(const DrelmEventContext& ctx, std::string_view check_type,
                                  std::optional<std::string> error_message);

// ---- file edits, image reads, searches ----

enum class ApplyInvokeType { FastApply, FastApplyFix, SearchReplace, SearchReplaceFix, SearchReplaceNotChangedFix };
BOOST_DESCRIBE_ENUM(ApplyInvokeType, FastApply, FastApplyFix, SearchReplace, SearchReplaceFix,
                    SearchReplaceNotChangedFix)

struct ApplyEventParams {
    ApplyInvokeType invoke_type = ApplyInvokeType::FastApply;
    std::string model_name;
    std::string status;
    std::string agent_type;
    std::string failed_reason;
    std::string exceed_fast_apply_line_limit = "false";
};
CORVO_JSON_RECORD(ApplyEventParams, (),
                  (invoke_type, model_name, status, agent_type, failed_reason, exceed_fast_apply_line_limit))

// failed_reason: the apply error kind's name ("NotChanged", ...), or nothing on success.
void report_apply_event(const DrelmEventContext& ctx, DrelmEvent event, ApplyInvokeType invoke_type,
                        std::string_view agent_type, std::string_view model_name, bool exceed_line_limit,
                        const std::optional<std::string>& failed_reason);

enum class SearchMethod {
    ExactMatch,
    ExactMatchIgnoringWhitespace,
    MostSimilarMatchTrimmed,
    MostSimilarMatch,
    MostSimilarMatchByToken
};
BOOST_DESCRIBE_ENUM(SearchMethod, ExactMatch, ExactMatchIgnoringWhitespace, MostSimilarMatchTrimmed,
                    MostSimilarMatch, MostSimilarMatchByToken)

struct SearchReplaceEventParams {
    std::string session_id;
    SearchMethod search_method = SearchMethod::ExactMatch;
    std::string is_final_attempt = "true";
    std::string status = "success";
    std::string failed_reason = "none";
};
CORVO_JSON_RECORD(SearchReplaceEventParams, (), (session_id, search_method, is_final_attempt, status, failed_reason))

struct FailedSearchAttempt {
    SearchMethod method = SearchMethod::ExactMatch;
    std::string reason;  // NoMatchFound, SearchContentLongerThanCodeContent, SearchContentEmpty, ExceedMaxOpsLimit
    bool is_final_attempt = false;
};
// The events of one search for a SEARCH text: one "failed" event per failed method in the order
// tried, then, when a method matched, its "success" event; each with a pending event of its own.
void report_search_attempts(const DrelmEventContext& ctx, std::string_view session_id,
                            std::span<const FailedSearchAttempt> failed, std::optional<SearchMethod> matched);

struct ReadImageDrelmEventPayload {
    std::string status = "failed";
    std::string error_type = "unknown";
};
CORVO_JSON_RECORD(ReadImageDrelmEventPayload, (), (status, error_type))

struct ReadImageDrelmEventMetrics {
    std::int64_t original_size_bytes = 0;
    std::int64_t compressed_size_bytes = 0;
    std::int32_t compression_quality = 0;
    std::int64_t compress_duration_ms = 0;
    std::int64_t upload_duration_ms = 0;
    std::int64_t compliance_check_duration_ms = 0;
};
CORVO_JSON_RECORD(ReadImageDrelmEventMetrics, (),
                  (original_size_bytes, compressed_size_bytes, compression_quality, compress_duration_ms,
                   upload_duration_ms, compliance_check_duration_ms))

// One per image read, sent when the read ends in any way; starts as "failed"/"unknown".
class ReadImageEventReporter {
public:
    explicit ReadImageEventReporter(DrelmEventContext ctx)
        : report_(std::move(ctx), DrelmName::toolcall_read_image) {}
    void mark_failed(std::string error_type) { report_.payload() = {"failed", std::move(error_type)}; }
    void mark_success() { report_.payload() = {"success", "none"}; }
    ReadImageDrelmEventMetrics& metrics() { return report_.metrics(); }

private:
    DrelmDropReport<ReadImageDrelmEventPayload, ReadImageDrelmEventMetrics> report_;
};

struct SearchByRegexEventParams {
    std::string search_level;
    std::string model_name;
    std::string failed_reason;
    std::string status;
};
CORVO_JSON_RECORD(SearchByRegexEventParams, (), (search_level, model_name, failed_reason, status))

struct SearchByRegexEventMetrics {
    std::uint64_t matched_result_num = 0;
    std::uint64_t matched_result_chars = 0;
};
CORVO_JSON_RECORD(SearchByRegexEventMetrics, (), (matched_result_num, matched_result_chars))

void report_search_by_regex_failure(const DrelmEventContext& ctx, DrelmEvent event, std::string_view model_name,
                                    std::string_view search_level, std::string_view failed_reason);

boost::json::value drelm_json(const CommandMetricsParams&);
boost::json::value drelm_json(const ProjectShallowMementoParams&);
boost::json::value drelm_json(const ProjectShallowMementoParamsMetrics&);
boost::json::value drelm_json(const CkgJrpcCallFailedPayload&);
boost::json::value drelm_json(const HandlerMetricsParams&);
boost::json::value drelm_json(const HandlerMetrics&);
boost::json::value drelm_json(const ViewFileDrelmEventPayload&);
boost::json::value drelm_json(const ViewFileDrelmEventMetrics&);
boost::json::value drelm_json(const ToolcallEventParams&);
boost::json::value drelm_json(const ToolcallMcpEventParams&);
boost::json::value drelm_json(const AgentToolcallManualConfirmQuenbyParams&);
boost::json::value drelm_json(const ToolcallSpecialGetDiagnosticsAfterFinishParams&);
boost::json::value drelm_json(const ToolcallSpecialGetDiagnosticsAfterFinishMetrics&);
boost::json::value drelm_json(const AgentToolRunCommandResultDrelmParams&);
boost::json::value drelm_json(const DrelmToolcallCustomEventParams&);
boost::json::value drelm_json(const SandboxSupportCheckParams&);
boost::json::value drelm_json(const ApplyEventParams&);
boost::json::value drelm_json(const SearchReplaceEventParams&);
boost::json::value drelm_json(const ReadImageDrelmEventPayload&);
boost::json::value drelm_json(const ReadImageDrelmEventMetrics&);
boost::json::value drelm_json(const SearchByRegexEventParams&);
boost::json::value drelm_json(const SearchByRegexEventMetrics&);

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::CommandMetricsParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ProjectShallowMementoParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ProjectShallowMementoParamsMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::CkgJrpcCallFailedPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::HandlerMetricsParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::HandlerMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ViewFileDrelmEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ViewFileDrelmEventMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ToolcallEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ToolcallMcpEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::AgentToolcallManualConfirmQuenbyParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ToolcallSpecialGetDiagnosticsAfterFinishParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ToolcallSpecialGetDiagnosticsAfterFinishMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::AgentToolRunCommandResultDrelmParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DrelmToolcallCustomEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SandboxSupportCheckParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ApplyEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SearchReplaceEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ReadImageDrelmEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::ReadImageDrelmEventMetrics);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SearchByRegexEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SearchByRegexEventMetrics);
