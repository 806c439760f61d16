// The codec of the records of llm_raw_chat_request.hpp, compiled once here.
#include "domain/records/adapter/llm_raw_chat_request.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LLMRawChatToolFunction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LLMRawChatTool);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LLMRawChatRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LLMCustomModelRawMessageResponse);

namespace corvo::adapter {

std::string tool_schema_text(const boost::json::value& schema) {
    if (const auto* text = schema.if_string()) return std::string(*text);
    return json::to_text(schema);
}

}  // namespace corvo::adapter
