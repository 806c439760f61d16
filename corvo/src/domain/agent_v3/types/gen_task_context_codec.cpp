// The codec of the records of gen_task_context.hpp, compiled once here (part 1).
#include "domain/agent_v3/types/gen_task_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::GenTaskContext);
