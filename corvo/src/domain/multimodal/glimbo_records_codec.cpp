// The codec of the records of glimbo_records.hpp, compiled once here.
#include "domain/multimodal/glimbo_records.hpp"

// A record added to the header needs a line here as well as its extern line there. The macros are
// used at global scope, so each record is named with its full namespace.
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboApiError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboResponseMetadata);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboStoreInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboUploadAddress);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboApplyUploadResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboCommitResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboCommitUploadResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboApplyResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::multimodal::GlimboCommitResponse);
