// The codec of the records of auto_mode.hpp, compiled once here.
#include "domain/model/auto_mode.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PrefetchForAutoModelRequest);
