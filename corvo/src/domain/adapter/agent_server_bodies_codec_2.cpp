// The codec of the records of agent_server_bodies.hpp, compiled once here (part 2).
#include "domain/adapter/agent_server_bodies.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CompactRequest);
