// The codec of the records of history_sync.hpp, compiled once here.
#include "domain/history_v2/history_sync.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::SyncHistoryRequest);
