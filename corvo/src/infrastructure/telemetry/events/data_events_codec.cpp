// The codec of the records of data_events.hpp, compiled once here (part 1).
#include "infrastructure/telemetry/events/data_events.hpp"

// Each type may be instantiated in only one source file of the program: a second line for the same
// record elsewhere would break the one-definition rule. The header's CORVO_JSON_RECORD_EXTERN
// lines rely on the code generated here.
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotCreateDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotUpdateDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotListDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotRevertDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotDoubleWriteDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotStorageDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SnapshotStorageDrelmEventMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmSaveMessagePayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmSaveMessageMetrics);
