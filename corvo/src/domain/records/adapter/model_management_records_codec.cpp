// The codec of the records of model_management_records.hpp, compiled once here.
#include "domain/records/adapter/model_management_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelConnectMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelConnectRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelCommonResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelAddRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelUpdateRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ProvidersListRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::Provider);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ProvidersListResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetModelSelectionModesRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ModelSelectionModeConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetModelSelectionModesResponseData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetModelSelectionModesResponse);
