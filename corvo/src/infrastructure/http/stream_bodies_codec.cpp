// The codec of the records of stream_bodies.hpp, compiled once here.
#include "infrastructure/http/stream_bodies.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::http::GetDSLAgentLogsRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::http::ResumeAgentTaskRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::http::SummarizeRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::http::WorkflowInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::http::StartWorkflowRequest);
