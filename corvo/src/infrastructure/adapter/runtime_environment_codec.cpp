// The codec of the records of runtime_environment.hpp, compiled once here.
#include "infrastructure/adapter/runtime_environment.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RuntimeEnvironmentBinary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RuntimeSupportedEnvironment);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RuntimeEnvironment);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RuntimeEnvironmentListResponse);
