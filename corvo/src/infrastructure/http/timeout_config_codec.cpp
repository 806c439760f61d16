// The codec of the records of timeout_config.hpp, compiled once here.
#include "infrastructure/http/timeout_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::http::HTTPTimeoutConfig);
