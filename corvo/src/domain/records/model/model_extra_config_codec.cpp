// The codec of the records of model_extra_config.hpp, compiled once here.
#include "domain/records/model/model_extra_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::SaveToolcallResultItemConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ConfigExtraConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::IgnoreQueueEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ApplicationConfig);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::model::ModelExtraConfig, ModelExtraConfig);
