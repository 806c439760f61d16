// The codec of the records of cloud_agent.hpp, compiled once here.
#include "domain/adapter/cloud_agent.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::InterruptRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LogEvent);
