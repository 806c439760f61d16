// The codec of the records of history_v2_record.hpp, compiled once here.
#include "domain/stores/history_v2/history_v2_record.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::AccumulatedSummary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::ImportantUserMessagePromptSection);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::HistoryV2Messages);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::HistoryV2MessageFields);
