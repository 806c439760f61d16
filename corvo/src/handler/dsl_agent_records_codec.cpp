// The codec of the records of dsl_agent_records.hpp, compiled once here.
#include "handler/dsl_agent_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::FetchWebUIFilesRequest);
