// The codec of the records of raw_chat_message.hpp, compiled once here.
#include "domain/records/history_v2/raw_chat_message.hpp"

// Gives the JSON codec of the eight raw message records, from the image size up to the whole
// message, its one definition, which the extern lines of the header refer to.
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawMultiContentImageSize);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawChatImageURL);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMCacheControl);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawMultiContent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawFunctionCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawToolcallItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawExtraInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::LLMRawChatMessage);
