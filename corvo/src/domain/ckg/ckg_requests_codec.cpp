// The codec of the records of ckg_requests.hpp, compiled once here.
#include "domain/ckg/ckg_requests.hpp"

// Emits the codecs of the ten request records, matching the ten extern lines of the header one for
// one; a request added to that list needs its line here too, or its users fail to link.
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGInitRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGSetupRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGUpdatePortRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGGetBuildStatusRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGCancelIndexRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGDeleteIndexRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGCursorMoveRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGDocumentActionFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGDocumentActionRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest);
