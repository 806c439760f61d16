// The codec of the records of custom_model.hpp, compiled once here.
#include "domain/records/model/custom_model.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PersistCustomModelMeta);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::CustomModel);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::model::CustomModel, CustomModel);
