// The codec of the records of summary_service.hpp, compiled once here.
#include "domain/summary/summary_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::summary::SummaryEntity);
