#include "domain/plan/model_names.hpp"

namespace corvo::plan {

std::string text_after_last_double_slash(std::string_view text) {
    std::size_t piece = 0;
    for (std::size_t at = text.find("//"); at != std::string_view::npos; at = text.find("//", at + 2)) piece = at + 2;
    return std::string(text.substr(piece));
}

std::string request_config_name(const model::CustomModel& model) {
    return model.is_preset ? model.config_name : text_after_last_double_slash(model.config_name);
}

std::string request_model_name(const model::CustomModel& model) {
    return model.is_preset ? model.model_name : text_after_last_double_slash(model.config_name);
}

}  // namespace corvo::plan
