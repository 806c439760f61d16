// The codec of the records of retry_model_info.hpp, compiled once here.
#include "domain/plan/retry_model_info.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::RetryModelInfo);
