// The codec of the records of reply_records.hpp, compiled once here.
#include "handler/reply_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExtractSkillZipResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CollectionSkillEntry);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExtractCollectionZipResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ResponseBase);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CheckShouldUpdateOfficialDocSetResponse);
