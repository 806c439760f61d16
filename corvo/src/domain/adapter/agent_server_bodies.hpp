#pragma once
// Request bodies of streamed agent-server endpoints that carry domain records (the others are in
// infrastructure/http/stream_bodies.hpp). Each is written as compact JSON with its keys in member
// order and absent values as null, except where a record says otherwise; request_seq and queue_id
// are kept up to date by the stream on each attempt (http::stream_body).

#include "domain/records/adapter/server_history.hpp"
#include "domain/records/agent/cloud_agent_version.hpp"
#include "domain/records/agent/custom_agent_info.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/cloud_agent_render_context.hpp"
#include "domain/records/plan/extra_context.hpp"
#include "domain/records/plan/toolcall_result_commit.hpp"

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

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::CommitToolcallResultRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CompactRequest);
