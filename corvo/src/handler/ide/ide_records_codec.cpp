// The codec of the records of the "ide" service, compiled once here.
#include "handler/ide/ide_handler.hpp"
#include "handler/ide/network_status.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::AINetworkResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetFunctionRangesRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::SetAppPrivacyPolicyRequest);
