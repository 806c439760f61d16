// The codec of the records of commercial_service.hpp, compiled once here.
#include "domain/commercial/commercial_service.hpp"

// The names are fully qualified because these lines stand outside the records' namespace. A
// further record whose codec is to be compiled here needs a line of its own.
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::GetCommercialActivityRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::CommercialActivityReply);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::GetCommercialActivityResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::TenantUserConfigBlacklistRepo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::TenantUserConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::GetTenantUserConfigResponse);
