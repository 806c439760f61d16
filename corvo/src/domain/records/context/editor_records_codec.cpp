// The codec of the records of editor_records.hpp, compiled once here.
#include "domain/records/context/editor_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Selection);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::RefInfo);
