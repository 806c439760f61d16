// The codec of the records of llm_stream_event.hpp, compiled once here (part 1).
#include "domain/records/adapter/llm_stream_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::MetadataEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::OutputEventFunctionCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::OutputEventToolCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::OutputEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ExtraInfoEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::SuggestedQuestion);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::SuggestedQuestionsEvent);
// Declared in model_call_chain.hpp, not in the event header, and instantiated here beside
// `ErrorEvent`, which holds a list of these items. This must stay its only instantiation in the
// program.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelCallChainItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ErrorEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DoneEvent);
// The queue records are split across parts: `QueueContinueEvent` is in part 2.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::QueueBeginEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::QueueEndEvent);
