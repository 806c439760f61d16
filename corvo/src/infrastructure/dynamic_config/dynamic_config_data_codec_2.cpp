// The codec of the records of dynamic_config_data.hpp, compiled once here (part 2).
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DymanicAgenticSummaryConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigLintError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigTodoList);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigAiFeatures);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::ErrorLogReportConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicConfigAgentV3);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::EvaluationConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::DynamicAutoRunConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::SqliteOptimizationPlatformParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dynamic_config::SqliteOptimizationPlatformConfig);
