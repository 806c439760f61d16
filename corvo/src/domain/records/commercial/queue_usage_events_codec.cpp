// The codec of the records of queue_usage_events.hpp, compiled once here.
#include "domain/records/commercial/queue_usage_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::RequestWaitInQueueEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::FeeUsageEvent);
