// The codec of the records of gateway_calls.hpp, compiled once here (part 2).
#include "domain/adapter/gateway_calls.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ResourceUploadTokenResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CheckImageContentRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CheckImageContentResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ResourceUrlRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ResourceUrlResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetPrivacyModeRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetPrivacyModeResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::OperatePrivacyModeRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::OperatePrivacyModeResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ReportAuditLogRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ReportAuditLogResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CancelQueueTaskRequest);
