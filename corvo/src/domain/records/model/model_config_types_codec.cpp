// The codec of the records of model_config_types.hpp, compiled once here.
#include "domain/records/model/model_config_types.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelSmartSelection);
