// The codec of the records of ckg_records.hpp, compiled once here.
#include "domain/ckg/ckg_records.hpp"

// Each line emits one record's codec in this translation unit. A record whose codec the header
// declares extern needs its line here, or its users fail to link.
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGProject);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::DocumentBuildStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::ProjectBuildStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::Error);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::InitResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::RefreshTokenResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGGetBuildStatusResponse);
