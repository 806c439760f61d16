// The codec of the records of meta_status_info.hpp, compiled once here.
#include "domain/wiki/meta_status_info.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::MetaStatusInfo);
