#pragma once
// The IDE's dynamic configuration document: one root record whose "kestoApp" member holds the
// sections that switch features and tune limits. It decodes strictly and as a whole: a missing
// required member, a repeated member, a null where no null is allowed, a wrong type or a number
// out of range fails the document; unknown members are skipped. Each reader takes the whole
// document and reads its own section.

#include "infrastructure/dynamic_config/sqlite_optimization.hpp"
#include "infrastructure/http/timeout_config.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::dynamic_config {

using http::HTTPTimeoutConfig;

namespace detail {
inline constexpr json::RecordOptions camel{.naming = json::Naming::camel_case};
}  // namespace detail

struct DynamicConfigFeatureGatesData {
    bool enable_remote_dcdn_domain = false;
    std::optional<bool> enable_cmd_blocking;
};
CORVO_JSON_RECORD(DynamicConfigFeatureGatesData, (), (enable_remote_dcdn_domain, enable_cmd_blocking))
inline constexpr json::Rename feature_gates_renames[] = {{"enable_remote_dcdn_domain", "enableRemoteDCDNDomain"}};
constexpr json::RecordOptions corvo_json_options(const DynamicConfigFeatureGatesData*) {
    return {.naming = json::Naming::camel_case, .renames = feature_gates_renames};
}

struct SnapshotV2 {
    bool enable_v2 = false;
    bool force_double_write = false;
};
CORVO_JSON_RECORD(SnapshotV2, (), (enable_v2, force_double_write))
inline constexpr std::string_view snapshot_v2_defaulted[] = {"enable_v2", "force_double_write"};
constexpr json::RecordOptions corvo_json_options(const SnapshotV2*) {
    return {.naming = json::Naming::camel_case, .defaulted = snapshot_v2_defaulted};
}

struct SnapshotCleanUp {
    bool enable = false;
};
CORVO_JSON_RECORD(SnapshotCleanUp, (), (enable))
inline constexpr std::string_view enable_defaulted[] = {"enable"};
constexpr json::RecordOptions corvo_json_options(const SnapshotCleanUp*) { return {.defaulted = enable_defaulted}; }

struct AutoAccept {
    bool enable = false;
    bool can_show_diff = false;
};
CORVO_JSON_RECORD(AutoAccept, (), (enable, can_show_diff))
inline constexpr std::string_view auto_accept_defaulted[] = {"enable", "can_show_diff"};
constexpr json::RecordOptions corvo_json_options(const AutoAccept*) {
    return {.naming = json::Naming::camel_case, .defaulted = auto_accept_defaulted};
}

struct DynamicAgenticFlowConfigMatch {
    std::string model;
    std::optional<std::uint64_t> max_plan_turns;
    std::optional<std::vector<std::uint64_t>> max_left_turns;
    std::optional<bool> enable_user_prompt_cache;
    std::optional<std::uint64_t> toolcall_cache_limit;
};
CORVO_JSON_RECORD(DynamicAgenticFlowConfigMatch, (),
                  (model, max_plan_turns, max_left_turns, enable_user_prompt_cache, toolcall_cache_limit))
inline constexpr json::Rename flow_match_renames[] = {{"max_left_turns", "maxLeftTurnsSteps"}};
constexpr json::RecordOptions corvo_json_options(const DynamicAgenticFlowConfigMatch*) {
    return {.naming = json::Naming::camel_case, .renames = flow_match_renames};
}

struct DynamicAgenticFlowConfig {
    std::vector<DynamicAgenticFlowConfigMatch> matches;
};
CORVO_JSON_RECORD(DynamicAgenticFlowConfig, (), (matches))
inline constexpr std::string_view matches_defaulted[] = {"matches"};
constexpr json::RecordOptions corvo_json_options(const DynamicAgenticFlowConfig*) {
    return {.defaulted = matches_defaulted};
}

struct PyloxSwitchConfig {
    bool enable = false;
};
CORVO_JSON_RECORD(PyloxSwitchConfig, (), (enable))

struct DynamicAgenticAutoModelConfigFallbackItem {
    std::string config_name;
    std::uint64_t min_score = 0;
    std::uint64_t max_score = 0;
    std::optional<PyloxSwitchConfig> pylox;
};
CORVO_JSON_RECORD(DynamicAgenticAutoModelConfigFallbackItem, (), (config_name, min_score, max_score, pylox))
inline constexpr std::string_view fallback_item_defaulted[] = {"config_name", "min_score", "max_score"};
constexpr json::RecordOptions corvo_json_options(const DynamicAgenticAutoModelConfigFallbackItem*) {
    return {.naming = json::Naming::camel_case, .defaulted = fallback_item_defaulted};
}

struct DynamicAgenticAutoModelConfigMatch {
    std::string config_name;
    std::vector<std::string> agent_types;
    std::vector<DynamicAgenticAutoModelConfigFallbackItem> fallback_list;
};
CORVO_JSON_RECORD(DynamicAgenticAutoModelConfigMatch, (), (config_name, agent_types, fallback_list))
inline constexpr std::string_view auto_model_match_defaulted[] = {"config_name", "agent_types", "fallback_list"};
constexpr json::RecordOptions corvo_json_options(const DynamicAgenticAutoModelConfigMatch*) {
    return {.naming = json::Naming::camel_case, .defaulted = auto_model_match_defaulted};
}

// "matches" is required when the section is present; an absent section has no matches.
struct DynamicAgenticAutoModelConfig {
    std::vector<DynamicAgenticAutoModelConfigMatch> matches;
};
CORVO_JSON_RECORD(DynamicAgenticAutoModelConfig, (), (matches))

struct DymanicAgenticSummaryConfig {
    std::optional<std::uint64_t> summary_message_token_limit;
    std::optional<std::uint64_t> kept_history_token_limit;
    std::optional<std::uint64_t> kept_history_message_limit;
    std::optional<std::uint64_t> minimum_current_turn_token_usage;
    std::optional<std::uint64_t> multimodal_summary_look_back_count;
};
CORVO_JSON_RECORD(DymanicAgenticSummaryConfig, (),
                  (summary_message_token_limit, kept_history_token_limit, kept_history_message_limit,
                   minimum_current_turn_token_usage, multimodal_summary_look_back_count))
constexpr json::RecordOptions corvo_json_options(const DymanicAgenticSummaryConfig*) { return detail::camel; }

struct DynamicConfigLintError {
    bool advanced_fix_once_after_finish = false;
};
CORVO_JSON_RECORD(DynamicConfigLintError, (), (advanced_fix_once_after_finish))
inline constexpr std::string_view lint_error_defaulted[] = {"advanced_fix_once_after_finish"};
constexpr json::RecordOptions corvo_json_options(const DynamicConfigLintError*) {
    return {.defaulted = lint_error_defaulted};
}

struct DynamicConfigTodoList {
    bool enable = false;
};
CORVO_JSON_RECORD(DynamicConfigTodoList, (), (enable))

struct DynamicConfigAiFeatures {
    std::int32_t mcp_tool_limit = 0;
    std::int32_t mcp_token_limit = 0;
    std::int32_t mcp_token_limit_m8 = 0;
    std::optional<std::uint64_t> mcp_tool_hard_cap;
    std::int32_t custom_prompt_token_limit = 0;
    std::int32_t custom_prompt_token_limit_m8 = 0;
    std::optional<bool> disable_prompt_selected_code;
    std::optional<std::uint64_t> fix_edit_file_size_limit;
    std::optional<std::uint64_t> chat_message_query_limit;
    std::optional<std::uint64_t> history_query_limit;
    std::optional<std::uint32_t> server_history_cache_limit;
    std::optional<std::uint64_t> server_history_sync_timeout_secs;
    bool enable_decouple_model_extra_config = false;
    std::optional<std::uint64_t> raw_rules_max_chars;
    std::optional<std::uint64_t> snippet_content_max_char_count;
    std::optional<std::uint64_t> category_content_max_char_count;
};
CORVO_JSON_RECORD(DynamicConfigAiFeatures, (),
                  (mcp_tool_limit, mcp_token_limit, mcp_token_limit_m8, mcp_tool_hard_cap, custom_prompt_token_limit,
                   custom_prompt_token_limit_m8, disable_prompt_selected_code, fix_edit_file_size_limit,
                   chat_message_query_limit, history_query_limit, server_history_cache_limit,
                   server_history_sync_timeout_secs, enable_decouple_model_extra_config, raw_rules_max_chars,
                   snippet_content_max_char_count, category_content_max_char_count))
inline constexpr std::string_view ai_features_defaulted[] = {"enable_decouple_model_extra_config"};
constexpr json::RecordOptions corvo_json_options(const DynamicConfigAiFeatures*) {
    return {.naming = json::Naming::camel_case, .defaulted = ai_features_defaulted};
}

struct ErrorLogReportConfig {
    bool enable = false;
    std::uint64_t limit = 0;
};
CORVO_JSON_RECORD(ErrorLogReportConfig, (), (enable, limit))

struct DynamicConfigAgentV3 {
    bool enable = false;
};
CORVO_JSON_RECORD(DynamicConfigAgentV3, (), (enable))

struct EvaluationConfig {
    std::optional<bool> enabled;
};
CORVO_JSON_RECORD(EvaluationConfig, (), (enabled))

struct DynamicAutoRunConfig {
    std::optional<std::vector<std::string>> command_red_list;
    std::optional<bool> v2_always_run_disable_red_list;
    std::optional<std::vector<std::string>> sandbox_rw_list;
    std::optional<std::vector<std::string>> sandbox_ro_list;
    std::optional<bool> disable_sandbox_win_net;
    std::optional<bool> sandbox_win_net_default_use_config;
};
CORVO_JSON_RECORD(DynamicAutoRunConfig, (),
                  (command_red_list, v2_always_run_disable_red_list, sandbox_rw_list, sandbox_ro_list,
                   disable_sandbox_win_net, sandbox_win_net_default_use_config))
inline constexpr json::Rename auto_run_renames[] = {{"sandbox_rw_list", "sandboxRWList"},
                                                    {"sandbox_ro_list", "sandboxROList"}};
constexpr json::RecordOptions corvo_json_options(const DynamicAutoRunConfig*) {
    return {.naming = json::Naming::camel_case, .renames = auto_run_renames};
}

struct CustomModelFallbackConfig {
    bool enabled = false;
    std::uint64_t poll_interval_ms = 0;
    std::uint64_t flush_interval_ms = 0;
    std::uint64_t flush_count_threshold = 0;
    std::uint32_t max_send_retries = 0;
};
CORVO_JSON_RECORD(CustomModelFallbackConfig, (),
                  (enabled, poll_interval_ms, flush_interval_ms, flush_count_threshold, max_send_retries))
inline constexpr json::Rename fallback_config_renames[] = {{"poll_interval_ms", "pollInterval"},
                                                           {"flush_interval_ms", "flushInterval"}};
inline constexpr std::string_view fallback_config_defaulted[] = {"enabled", "poll_interval_ms", "flush_interval_ms",
                                                                 "flush_count_threshold", "max_send_retries"};
constexpr json::RecordOptions corvo_json_options(const CustomModelFallbackConfig*) {
    return {.naming = json::Naming::camel_case,
            .renames = fallback_config_renames,
            .defaulted = fallback_config_defaulted};
}

// One rule of the brand masking: the product's wording and the neutral wording that stands for it
// in prompts (infrastructure/branding applies them).
struct MbRule {
    std::string mb;
    std::string umb;
    friend bool operator==(const MbRule&, const MbRule&) = default;
};
CORVO_JSON_RECORD(MbRule, (), (mb, umb))
inline constexpr std::string_view mb_rule_defaulted[] = {"mb", "umb"};
constexpr json::RecordOptions corvo_json_options(const MbRule*) { return {.defaulted = mb_rule_defaulted}; }

// Wire names as the members are spelled.
struct MbConfig {
    bool enable = false;
    std::vector<std::string> config_name_list;
    std::vector<MbRule> mb_rules;
    friend bool operator==(const MbConfig&, const MbConfig&) = default;
};
CORVO_JSON_RECORD(MbConfig, (), (enable, config_name_list, mb_rules))
inline constexpr std::string_view mb_config_defaulted[] = {"enable", "config_name_list", "mb_rules"};
constexpr json::RecordOptions corvo_json_options(const MbConfig*) { return {.defaulted = mb_config_defaulted}; }

struct ChatMemoryConfig {
    bool enabled = false;
};
CORVO_JSON_RECORD(ChatMemoryConfig, (), (enabled))

struct ChatMemoryWithHistoryConfig {
    bool enable = false;
};
CORVO_JSON_RECORD(ChatMemoryWithHistoryConfig, (), (enable))

struct VirtualPathConfig {
    bool enable = false;
};
CORVO_JSON_RECORD(VirtualPathConfig, (), (enable))

struct DynamicConfigKestoAppData {
    DynamicConfigFeatureGatesData feature_gates;
    SnapshotV2 snapshot_v2;
    SnapshotCleanUp snapshot_clean_up;
    AutoAccept auto_accept;
    DynamicAgenticFlowConfig agentic_flow_config;
    DynamicAgenticAutoModelConfig agentic_auto_model_config;
    std::optional<DymanicAgenticSummaryConfig> agentic_summary_config;
    std::optional<DynamicConfigLintError> lint_error;
    std::optional<DynamicConfigTodoList> todo_list;
    std::optional<DynamicConfigAiFeatures> ai_features;
    std::optional<HTTPTimeoutConfig> http_timeout_config;
    std::optional<PyloxSwitchConfig> pylox;
    std::optional<std::string> vond_builder_config_name;
    std::optional<ErrorLogReportConfig> error_log_report;
    std::optional<DynamicConfigAgentV3> agent_v3;
    std::optional<EvaluationConfig> evaluation_config;
    std::optional<DynamicAutoRunConfig> auto_run_config;
    std::optional<SqliteOptimizationPlatformConfig> sqlite_optimization;
    std::optional<CustomModelFallbackConfig> custom_model_fallback_config;
    MbConfig mb_config;
    std::optional<ChatMemoryConfig> chat_memory_config;
    std::optional<ChatMemoryWithHistoryConfig> chat_memory_with_history;
    std::optional<VirtualPathConfig> virtual_path;
};
CORVO_JSON_RECORD(DynamicConfigKestoAppData, (),
                  (feature_gates, snapshot_v2, snapshot_clean_up, auto_accept, agentic_flow_config,
                   agentic_auto_model_config, agentic_summary_config, lint_error, todo_list, ai_features,
                   http_timeout_config, pylox, vond_builder_config_name, error_log_report, agent_v3,
                   evaluation_config, auto_run_config, sqlite_optimization, custom_model_fallback_config, mb_config,
                   chat_memory_config, chat_memory_with_history, virtual_path))
inline constexpr json::Rename kesto_app_renames[] = {{"todo_list", "todoListToolCall"},
                                                     {"vond_builder_config_name", "VONDBuilderConfigName"},
                                                     {"chat_memory_config", "chatMemoryEnabled"}};
inline constexpr std::string_view kesto_app_defaulted[] = {"snapshot_v2",         "snapshot_clean_up",
                                                           "auto_accept",         "agentic_flow_config",
                                                           "agentic_auto_model_config", "mb_config"};
constexpr json::RecordOptions corvo_json_options(const DynamicConfigKestoAppData*) {
    return {.naming = json::Naming::camel_case, .renames = kesto_app_renames, .defaulted = kesto_app_defaulted};
}

struct DynamicConfigData {
    DynamicConfigKestoAppData kesto_app;
};
CORVO_JSON_RECORD(DynamicConfigData, (), (kesto_app))
constexpr json::RecordOptions corvo_json_options(const DynamicConfigData*) { return detail::camel; }

// Decodes the JSON text of the IDE's reply payload; the first failure's message.
json::Result<DynamicConfigData> decode_dynamic_config(std::string_view text);

}  // namespace corvo::dynamic_config

CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigFeatureGatesData);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::SnapshotV2);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::SnapshotCleanUp);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::AutoAccept);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAgenticFlowConfigMatch);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAgenticFlowConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::PyloxSwitchConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAgenticAutoModelConfigFallbackItem);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAgenticAutoModelConfigMatch);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAgenticAutoModelConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DymanicAgenticSummaryConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigLintError);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigTodoList);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigAiFeatures);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::ErrorLogReportConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigAgentV3);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::EvaluationConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicAutoRunConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::CustomModelFallbackConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::MbRule);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::MbConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::ChatMemoryConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::ChatMemoryWithHistoryConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::VirtualPathConfig);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigKestoAppData);
CORVO_JSON_RECORD_EXTERN(corvo::dynamic_config::DynamicConfigData);
