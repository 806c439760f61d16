#pragma once
// Requests of the DSL agent service.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::handler {

struct FetchWebUIFilesRequest {
    std::string yaml_version;
};
CORVO_JSON_RECORD(FetchWebUIFilesRequest, (), (yaml_version))

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::FetchWebUIFilesRequest);
