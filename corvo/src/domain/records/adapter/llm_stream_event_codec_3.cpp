// The codec of the records of llm_stream_event.hpp, compiled once here (part 3).
#include "domain/records/adapter/llm_stream_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GenerateSummaryEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CompactEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CompactFinishEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RevokeEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ChatMemoryTriggerEvent);
// Relies on the two integer codecs defined in llm_stream_event.cpp, which reject numbers other
// than 1 and 2.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ContentFilterEvent);
// The cache records nest: items sit in groups, and groups in the data event; all three are
// instantiated.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ToolCacheItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ToolCacheGroup);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ToolCacheDataEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelConfigEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ContextUsageEvent);
