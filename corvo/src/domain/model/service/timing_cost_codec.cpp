// The codec of the records of timing_cost.hpp, compiled once here.
#include "domain/model/service/timing_cost.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ServerPreprocessingDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ServerPostprocessingDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PlatformTimingDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::TimingCostEvent);
