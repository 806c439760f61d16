// The codec of the records of model_catalogue_records.hpp, compiled once here (part 1).
#include "domain/records/model/model_catalogue_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::MemoryDisplayConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelDisplayConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelCustomConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelDetailConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelPromptConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ModelEcryptedPrompt);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::model::ModelDisplayConfig, ModelDisplayConfig);
