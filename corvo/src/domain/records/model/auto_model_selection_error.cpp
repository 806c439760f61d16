#include "domain/records/model/auto_model_selection_error.hpp"

namespace corvo::model {

std::string AutoModelSelectionError::text() const {
    if (kind == Kind::remote_service) return "failed to call remote service: " + remote.message;
    return "failed to override config_name automatically: " + message;
}

}  // namespace corvo::model
