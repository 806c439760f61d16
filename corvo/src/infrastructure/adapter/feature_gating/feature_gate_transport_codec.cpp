// The codec of the records of feature_gate_transport.hpp, compiled once here.
#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::feature_gating::FeatureGateUser);
CORVO_JSON_RECORD_INSTANTIATE(corvo::feature_gating::GetFeatureGateResponse);
