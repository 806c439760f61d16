#pragma once
// The model description of a request that names none.

#include "domain/records/model/custom_model.hpp"

namespace corvo::model {

// "deepseek-v3.1", a preset served remotely, multimodal, 35 turns and 1000 answer tokens; every
// other optional member absent.
CustomModel default_model_info();

}  // namespace corvo::model
