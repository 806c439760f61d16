// The codec of the records of model_catalogue_records.hpp, compiled once here (part 2).
#include "domain/records/model/model_catalogue_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelConfigMeta);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelDetailInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelConfigInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::DetailParamResponseData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::DetailParamResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::CurrentConfigInfo);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::model::ModelDetailInfo, ModelDetailInfo);
