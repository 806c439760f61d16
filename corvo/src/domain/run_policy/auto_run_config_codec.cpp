#include "domain/run_policy/auto_run_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::AutoRunConfigFlagV2);
CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::AutoRunCommandsConfigV2);
CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::FileOpConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::AutoRunConfig);
