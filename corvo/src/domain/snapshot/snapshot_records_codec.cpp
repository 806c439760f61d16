// The codec of the records of snapshot_records.hpp, compiled once here.
#include "domain/snapshot/snapshot_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::CreateVersionResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::SnapshotReviewResult);
