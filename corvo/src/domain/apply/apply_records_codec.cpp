// The codec of the records of apply_records.hpp, compiled once here.
#include "domain/apply/apply_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::ApplyContext);
