// The codec of the records of error.hpp, compiled once here.
#include "framework/core/error.hpp"

// Each line gives one error record by its full name, because these lines stand at global scope;
// together they cover errors of model calls, tools and checkpoints. A further record to be
// compiled here needs a line of its own.
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::llm_error::LLMRawChatError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::llm_error::RepairJSONError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::llm_error::PromptTooLongError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::llm_error::ContentSecurityBlocked);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::tool_error::InvalidParam);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::tool_error::ExecuteError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::tool_error::ExecuteResultError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::tool_error::MCPError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::checkpoint_error::NotFound);
