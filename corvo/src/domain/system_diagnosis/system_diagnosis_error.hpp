#pragma once
// The failure of a system diagnosis.

#include "domain/records/model/model_call_error.hpp"

#include <cstdint>
#include <string>

namespace corvo::system_diagnosis {

struct SystemDiagnosisError {
    enum class Kind { llm_remote_error, model_error, model_config_not_found, system_error } kind = Kind::system_error;
    std::string text;  // message of llm_remote_error; model_config_not_found; system_error
    std::int32_t code = 0;
    model::ModelCallError model;

    std::string display() const;  // "[SystemDiagnosis] ..."
};

}  // namespace corvo::system_diagnosis
