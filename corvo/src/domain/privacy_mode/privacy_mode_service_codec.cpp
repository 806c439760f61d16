// The codec of the records of privacy_mode_service.hpp, compiled once here.
#include "domain/privacy_mode/privacy_mode_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::privacy_mode::GetPrivacyModeRequest);
