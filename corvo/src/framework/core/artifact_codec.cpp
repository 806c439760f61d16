// The codec of the records of artifact.hpp, compiled once here.
#include "framework/core/artifact.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::FileContent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::part::Text);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::part::Data);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::part::File);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::Artifact);
