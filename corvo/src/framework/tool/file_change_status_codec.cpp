/*
 * Instantiates the JSON codec for the two file change status records.
 */
#include "framework/tool/file_change_status.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::FileToolcallDataChangeWithStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::FileToolcallDataChangesWithStatus);
