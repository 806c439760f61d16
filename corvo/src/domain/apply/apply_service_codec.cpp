// The codec of the records of apply_service.hpp, compiled once here (part 1).
#include "domain/apply/apply_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::ChatFastApplyRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::ChatFastApplyResponse);
