#pragma once
// Request bodies of streamed agent-server endpoints that carry no records of other layers. Each is
// written as compact JSON with its keys in member order and absent values as null; request_seq and
// queue_id are kept up to date by the stream on each attempt (stream_body).

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::http {

// "api/agent/v3/dsl/logs/subscribe", sent unsealed with the client's "x-ide-dsl: 1" header.
struct GetDSLAgentLogsRequest {
    std::string task_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(GetDSLAgentLogsRequest, (), (task_id, request_seq, queue_id))
constexpr json::RecordOptions corvo_json_options(const GetDSLAgentLogsRequest*) { return {.null_for_absent = true}; }

// "api/agent/v3/resume_agent_task".
struct ResumeAgentTaskRequest {
    std::string task_id;
    std::string agent_run_id;
    std::optional<std::string> last_history_id;
    std::optional<boost::json::value> extra_context;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(ResumeAgentTaskRequest, (),
                  (task_id, agent_run_id, last_history_id, extra_context, request_seq, queue_id))
constexpr json::RecordOptions corvo_json_options(const ResumeAgentTaskRequest*) { return {.null_for_absent = true}; }

// "api/agent/v3/generate_summary".
struct SummarizeRequest {
    std::string conversation_id;
    std::string task_id;
    std::string user_id;
    std::string agent_run_id;
    std::string history_id;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(SummarizeRequest, (),
                  (conversation_id, task_id, user_id, agent_run_id, history_id, request_seq, queue_id))
constexpr json::RecordOptions corvo_json_options(const SummarizeRequest*) { return {.null_for_absent = true}; }

struct WorkflowInfo {
    std::string workflow_name;
    std::string workflow_id;
    std::string node_name;
};
CORVO_JSON_RECORD(WorkflowInfo, (), (workflow_name, workflow_id, node_name))

// "/api/agent/v3/workflow/start" (the leading slash is part of the path).
struct StartWorkflowRequest {
    std::string user_id;
    std::optional<std::string> device_id;
    std::string ide_version;
    WorkflowInfo workflow_info;
    std::optional<std::string> extra_context;
    std::optional<std::string> render_variables;
    std::optional<std::uint32_t> request_seq;
    std::optional<std::string> queue_id;
};
CORVO_JSON_RECORD(StartWorkflowRequest, (),
                  (user_id, device_id, ide_version, workflow_info, extra_context, render_variables, request_seq,
                   queue_id))
constexpr json::RecordOptions corvo_json_options(const StartWorkflowRequest*) { return {.null_for_absent = true}; }

}  // namespace corvo::http

CORVO_JSON_RECORD_EXTERN(corvo::http::GetDSLAgentLogsRequest);
CORVO_JSON_RECORD_EXTERN(corvo::http::ResumeAgentTaskRequest);
CORVO_JSON_RECORD_EXTERN(corvo::http::SummarizeRequest);
CORVO_JSON_RECORD_EXTERN(corvo::http::WorkflowInfo);
CORVO_JSON_RECORD_EXTERN(corvo::http::StartWorkflowRequest);
