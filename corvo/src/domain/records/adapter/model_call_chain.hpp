#pragma once
// One step of a model call's fallback chain, as the gateway reports it with an error.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>

namespace corvo::adapter {

struct ModelCallChainItem {
    std::string provider_model_name;
    std::string error;
    std::string error_stage;
    std::uint64_t timestamp = 0;
};
CORVO_JSON_RECORD(ModelCallChainItem, (), (provider_model_name, error, error_stage, timestamp))

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelCallChainItem);
