// The codec of the records of apply_patch_records.hpp, compiled once here.
#include "domain/records/toolcall/tools/apply_patch_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FileToolcallDataChangeWithStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FileToolcallDataChangesWithStatus);
