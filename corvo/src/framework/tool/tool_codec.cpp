// The codec of the records of tool.hpp, compiled once here.
#include "framework/tool/tool.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::SuccessResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::FailResponse);
