// The codec of the records of model_list_records.hpp, compiled once here.
#include "domain/records/model/model_list_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelContextWindowSize);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelMaxTurnsInfoEnterprisePersonal);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::SaasUsage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelCommercialInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::GetModelListRequest);
