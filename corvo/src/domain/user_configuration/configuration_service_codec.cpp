// The codec of the records of configuration_service.hpp, compiled once here.
#include "domain/user_configuration/configuration_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::user_configuration::IncidentalSystemConfiguration);
CORVO_JSON_RECORD_INSTANTIATE(corvo::user_configuration::UserConfigurationEntity);
