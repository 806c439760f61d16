// The codec of the records of dynamic_config_data.hpp, compiled once here (part 1).
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigFeatureGatesData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::SnapshotV2);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::SnapshotCleanUp);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::AutoAccept);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAgenticFlowConfigMatch);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAgenticFlowConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::PyloxSwitchConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAgenticAutoModelConfigFallbackItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAgenticAutoModelConfigMatch);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAgenticAutoModelConfig);
