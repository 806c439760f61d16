#pragma once
// The two names of the chosen model that back-end requests carry.

#include "domain/records/model/custom_model.hpp"

#include <string>
#include <string_view>

namespace corvo::plan {

// A preset model's stored configuration name; for any other model the stored configuration name
// after its last "//".
std::string request_config_name(const model::CustomModel& model);

// A preset model's stored model name; for any other model the same text as request_config_name
// (the stored model name is not used).
std::string request_model_name(const model::CustomModel& model);

// The piece behind the last "//" (occurrences found from the start without overlap), empty when
// the text ends in it, the whole text when it holds none.
std::string text_after_last_double_slash(std::string_view text);

}  // namespace corvo::plan
