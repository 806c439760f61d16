// The codec of the records of dynamic_config_data.hpp, compiled once here (part 3).
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::CustomModelFallbackConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::MbRule);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::MbConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::ChatMemoryConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::ChatMemoryWithHistoryConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::VirtualPathConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigKestoAppData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigData);
