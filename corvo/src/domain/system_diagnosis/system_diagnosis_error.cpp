/*
 * Builds the readable text of a diagnosis failure from the fields that its kind uses, with the
 * nested model error rendered by the model layer's own text function.
 */
#include "domain/system_diagnosis/system_diagnosis_error.hpp"

namespace corvo::system_diagnosis {

std::string SystemDiagnosisError::display() const {
    switch (kind) {
        case Kind::llm_remote_error:
            return "[SystemDiagnosis] llm remote error, code: " + std::to_string(code) + ", message: " + text;
        case Kind::model_error: return "[SystemDiagnosis] model error: " + model::model_call_error_text(model);
        case Kind::model_config_not_found: return "[SystemDiagnosis] model config not found: " + text;
        case Kind::system_error: return "[SystemDiagnosis] system error: " + text;
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return text;
}

}  // namespace corvo::system_diagnosis
