// The codec of the records of apply_service.hpp, compiled once here (part 2).
#include "domain/apply/apply_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::FixSearchReplaceApiRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::FixSearchReplaceApiResponse);
