// The codec of the records of configuration_item.hpp, compiled once here.
#include "domain/user_configuration/configuration_item.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::user_configuration::UserConfigurationItem);
