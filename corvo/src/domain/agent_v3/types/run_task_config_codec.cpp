// The codec of the records of run_task_config.hpp, compiled once here (part 1).
#include "domain/agent_v3/types/run_task_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::V2RunTaskConfig);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::V2RunTaskConfig, V2RunTaskConfig);
