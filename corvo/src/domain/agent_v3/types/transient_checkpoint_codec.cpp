// The codec of the records of transient_checkpoint.hpp, compiled once here (part 1).
#include "domain/agent_v3/types/transient_checkpoint.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::TransientCheckpoint);
