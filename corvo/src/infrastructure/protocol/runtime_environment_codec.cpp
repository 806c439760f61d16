// The codec of the records of runtime_environment.hpp, compiled once here.
#include "infrastructure/protocol/runtime_environment.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::RuntimeEnvironmentBinary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::RuntimeSupportedEnvironment);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::RuntimeEnvironment);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::RuntimeEnvironmentListResponse);
