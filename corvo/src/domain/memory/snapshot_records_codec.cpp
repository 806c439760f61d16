// The codec of the records of snapshot_records.hpp, compiled once here.
#include "domain/memory/snapshot_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::SnapshotDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::SnapshotWithStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::GetOperationSnapshotsByToolcallRequest);
