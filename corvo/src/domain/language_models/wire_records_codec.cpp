// The codec of the records of wire_records.hpp, compiled once here.
#include "domain/language_models/wire_records.hpp"

// Supplies the code promised by the extern declarations that close the header, so this list has to
// name the same records. Nested records stand before those that hold them, such as FunctionCall
// before ToolCalls before OpenRouterMessage; keeping both lists in the header's order makes a
// forgotten record easy to spot by comparing them side by side.
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::FunctionCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::ToolCalls);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::OpenRouterMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::ToolFunction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::Tool);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::Payload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::Usage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::Choice);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::ApiResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekChoice);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekApiResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekToolFunction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekTool);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::StreamOptions);
CORVO_JSON_RECORD_INSTANTIATE(corvo::language_models::DeepseekPayload);
