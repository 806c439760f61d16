// The codec of the records of message.hpp, compiled once here.
#include "framework/message.hpp"

// Each line pairs with a CORVO_JSON_RECORD_EXTERN of the same type at the end of message.hpp, so
// adding or dropping a record means changing both lists.
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::FunctionCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::ToolCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::content_part::Image);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::ExtraInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::HumanMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::AIAssistant);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::SystemMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::ToolMessage);
