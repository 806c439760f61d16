// The codec of the records of model_catalogue_records.hpp, compiled once here (part 3).
#include "domain/records/model/model_catalogue_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::DetailParamRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelListRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::AutoModelSelectionRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::AutoModelSelectionResponseData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::AutoModelSelectionResponse);
