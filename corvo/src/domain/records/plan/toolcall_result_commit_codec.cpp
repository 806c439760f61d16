// The codec of the records of toolcall_result_commit.hpp, compiled once here.
#include "domain/records/plan/toolcall_result_commit.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::LLMRawMessageImageSize);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::LLMRawMessageImageUrl);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::ToolCallResultToCommit);
