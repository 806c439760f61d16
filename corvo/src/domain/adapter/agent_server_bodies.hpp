#pragma once
// Request bodies of streamed agent-server endpoints that carry domain records (the others are in
// infrastructure/http/stream_bodies.hpp). Each is written as compact JSON with its keys in member
// order and absent values as null, except where a record says otherwise; request_seq and queue_id
// are kept up to date by the stream on each attempt (http::stream_body).

#include "domain/adapter/trackplayback_config.hpp"
#include "domain/records/adapter/server_history.hpp"
#include "domain/records/agent/cloud_agent_version.hpp"
#include "domain/records/agent/custom_agent_info.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/cloud_agent_render_context.hpp"
#include "domain/records/plan/agent_task_user_input.hpp"
#include "domain/records/plan/extra_context.hpp"
#include "domain/records/plan/toolcall_result_commit.hpp"
#include "domain/skill/skill_record.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::adapter {

// "api/agent/v3/commit_toolcall_result", sent sealed with "X-Tunnel-ID" when the caller has a
// tunnel id.
struct CommitToolcallResultRequest {
    std::string conversation_id;
    std::string task_id;
    std::string user_id;
    std::vector<plan::ToolCallResultToCommit> toolcall_results;
    std::optional<plan::ExtraContext> extra_context;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(CommitToolcallResultRequest, (),
                  (conversation_id, task_id, user_id, toolcall_results, extra_context, request_seq, queue_id))
constexpr json::RecordOptions corvo_json_options(const CommitToolcallResultRequest*) {
    return {.null_for_absent = true};
}

// "api/agent/v3/compact", sent sealed with "X-Tunnel-ID" when the caller has a tunnel id. The last
// member is left out when absent.
struct CompactRequest {
    std::optional<std::string> agent_id;
    std::optional<std::string> tunnel_id;
    std::optional<std::string> provider;
    bool is_custom_model = false;
    std::string conversation_id;
    std::string session_id;
    std::optional<std::string> plugin_channel;
    std::string user_id;
    std::optional<std::string> device_id;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::string config_name;
    std::string model_name;
    std::optional<std::uint8_t> mode_type;
    std::optional<chat::EvaluationTrafficControl> ab_info;
    std::string ide_version;
    std::int32_t config_source = 0;
    std::vector<std::string> history_id_list;
    std::optional<std::vector<ServerHistory>> missing_history;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
    agent::CloudAgentVersion agent_version = agent::CloudAgentVersion::v1;
    std::optional<std::string> additional_instruction;
    std::optional<std::vector<agent::CustomAgentInfo>> custom_agent_list;
    std::optional<std::map<std::string, std::vector<std::string>>> custom_subagent_info;
    context::CloudAgentRenderContext render_context;
    std::optional<bool> enable_decouple_model_extra_config;
};
CORVO_JSON_RECORD(CompactRequest, (),
                  (agent_id, tunnel_id, provider, is_custom_model, conversation_id, session_id, plugin_channel, user_id,
                   device_id, agent_type, config_name, model_name, mode_type, ab_info, ide_version, config_source,
                   history_id_list, missing_history, request_seq, queue_id, agent_version, additional_instruction,
                   custom_agent_list, custom_subagent_info, render_context, enable_decouple_model_extra_config))
inline constexpr std::string_view compact_request_left_out[] = {"enable_decouple_model_extra_config"};
constexpr json::RecordOptions corvo_json_options(const CompactRequest*) {
    return {.null_for_absent = true, .left_out_when_absent = compact_request_left_out};
}

// One tool of an MCP tool group as the agent server is told about it; the schema travels as JSON
// text.
struct McpToolInfo {
    std::string name;
    std::string full_label;
    std::string description;
    std::string input_schema;
};
CORVO_JSON_RECORD(McpToolInfo, (), (name, full_label, description, input_schema))

// Every member is written; the texts were once written as null when empty, and a null still
// reads as an empty text.
struct McpInfo {
    std::string server_name;
    std::string defer_loading_server_name;
    std::string description;
    std::vector<McpToolInfo> tools;
};
CORVO_JSON_RECORD(McpInfo, (), (server_name, defer_loading_server_name, description, tools))
inline constexpr std::string_view mcp_info_null_texts[] = {"defer_loading_server_name", "description"};
constexpr json::RecordOptions corvo_json_options(const McpInfo*) { return {.null_as_default = mcp_info_null_texts}; }

// A rule file's text as the agent server takes it; `rule_type` is "AlwaysApply", "user" or
// "ModelDecision". Each member is written as null when absent.
struct RawRule {
    std::optional<std::string> file_path;
    std::optional<std::string> content;
    std::optional<std::string> rule_type;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(RawRule, (), (file_path, content, rule_type, description))
constexpr json::RecordOptions corvo_json_options(const RawRule*) { return {.null_for_absent = true}; }

struct AgentDsl {
    std::string format = "yaml";
    std::string content;
};
CORVO_JSON_RECORD(AgentDsl, (), (format, content))

struct RawMetaForPromptSessionIds {
    std::string session_id;
    std::int64_t created_timestamp = 0;
};
CORVO_JSON_RECORD(RawMetaForPromptSessionIds, (), (session_id, created_timestamp))

struct CreateAgentTaskExtraConfig {
    bool disable_parallel_agent = true;
    bool enable_todo_list = false;
    bool enable_core_memory = false;
    std::optional<bool> enable_ask_user_question_tool_user_config;
    std::optional<bool> enable_init_command_user_config;
    std::optional<bool> enable_chat_memory_user_config;
    std::optional<bool> disable_exit_plan_mode_tool = true;
    std::optional<std::vector<RawMetaForPromptSessionIds>> visible_session_ids;
    std::optional<CreateTrackplaybackConfig> trackplayback_config;  // never filled by the turn start
    std::optional<bool> prev_turn_user_canceled;
};
CORVO_JSON_RECORD(CreateAgentTaskExtraConfig, (),
                  (disable_parallel_agent, enable_todo_list, enable_core_memory,
                   enable_ask_user_question_tool_user_config, enable_init_command_user_config,
                   enable_chat_memory_user_config, disable_exit_plan_mode_tool, visible_session_ids,
                   trackplayback_config, prev_turn_user_canceled))
inline constexpr std::string_view create_agent_task_extra_left_out[] = {
    "enable_ask_user_question_tool_user_config", "enable_init_command_user_config", "enable_chat_memory_user_config",
    "trackplayback_config", "prev_turn_user_canceled"};
constexpr json::RecordOptions corvo_json_options(const CreateAgentTaskExtraConfig*) {
    return {.null_for_absent = true, .left_out_when_absent = create_agent_task_extra_left_out};
}

// "api/agent/v3/create_agent_task": the start of a server-driven turn, 41 keys in this order; the
// last seven of the optional ones are left out when absent, the others written as null (an absent
// skill list as null, an empty one as []).
struct CreateAgentTaskRequest {
    std::optional<std::string> agent_id;
    std::optional<std::string> tunnel_id;
    bool is_custom_model = false;
    std::optional<std::string> provider;
    std::string conversation_id;
    std::string session_id;
    std::optional<std::string> plugin_channel;
    std::string user_id;
    std::optional<std::string> device_id;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::string config_name;
    std::string model_name;
    std::string ide_version;
    std::int32_t config_source = 0;
    plan::UserInput user_input;
    std::vector<std::string> history_id_list;
    std::optional<std::vector<ServerHistory>> missing_history;
    std::vector<std::string> available_tool_list;
    std::optional<std::map<std::string, std::vector<std::string>>> mcp_tool_name;
    std::vector<McpInfo> mcp_tool_list;
    context::CloudAgentRenderContext render_context;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
    std::optional<std::vector<agent::CustomAgentInfo>> custom_agent_list;
    agent::CloudAgentVersion agent_version = agent::CloudAgentVersion::v1;
    std::optional<chat::EvaluationTrafficControl> ab_info;
    std::optional<std::uint8_t> mode_type;
    std::optional<std::map<std::string, std::vector<std::string>>> custom_subagent_info;
    CreateAgentTaskExtraConfig extra_config;
    std::optional<std::vector<skill::Skill>> skill_list;
    std::optional<AgentDsl> agent_dsl;
    std::optional<std::string> agent_static_dsl_name;
    std::optional<std::vector<agent::McpFolderInfo>> mcp_folder_info;
    std::optional<std::string> mcp_folder_base_path;
    std::optional<std::map<std::string, std::vector<std::string>>> cached_tool_groups;
    std::optional<bool> enable_decouple_model_extra_config;
    std::uint8_t access_type = 0;
    bool is_remote_req = false;
    std::optional<std::uint32_t> history_message_limit;
    std::optional<std::string> function;
    std::optional<std::vector<RawRule>> raw_rules;
};
CORVO_JSON_RECORD(CreateAgentTaskRequest, (),
                  (agent_id, tunnel_id, is_custom_model, provider, conversation_id, session_id, plugin_channel,
                   user_id, device_id, agent_type, config_name, model_name, ide_version, config_source, user_input,
                   history_id_list, missing_history, available_tool_list, mcp_tool_name, mcp_tool_list,
                   render_context, request_seq, queue_id, custom_agent_list, agent_version, ab_info, mode_type,
                   custom_subagent_info, extra_config, skill_list, agent_dsl, agent_static_dsl_name,
                   mcp_folder_info, mcp_folder_base_path, cached_tool_groups, enable_decouple_model_extra_config,
                   access_type, is_remote_req, history_message_limit, function, raw_rules))
inline constexpr std::string_view create_agent_task_left_out[] = {
    "agent_static_dsl_name", "mcp_folder_info", "mcp_folder_base_path", "cached_tool_groups",
    "history_message_limit", "function", "raw_rules"};
constexpr json::RecordOptions corvo_json_options(const CreateAgentTaskRequest*) {
    return {.null_for_absent = true, .left_out_when_absent = create_agent_task_left_out};
}

// "V1", "V2" or "V3", as the turn start logs it.
std::string_view cloud_agent_version_label(agent::CloudAgentVersion version);
// The request scene ("function") the agent server is told for a turn of this agent type.
std::string_view agent_scene_function(agent_v3::AgentType type);

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::CommitToolcallResultRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CompactRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::McpToolInfo);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::McpInfo);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RawRule);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::AgentDsl);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RawMetaForPromptSessionIds);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CreateAgentTaskExtraConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CreateAgentTaskRequest);
