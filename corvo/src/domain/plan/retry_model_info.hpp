#pragma once
// The model a plan turn is run again on, as a remote model error names it in its extra text.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::plan {

struct RetryModelInfo {
    std::string config_name;
    bool operator==(const RetryModelInfo&) const = default;
};
CORVO_JSON_RECORD(RetryModelInfo, (), (config_name))

}  // namespace corvo::plan

CORVO_JSON_RECORD_EXTERN(corvo::plan::RetryModelInfo);
