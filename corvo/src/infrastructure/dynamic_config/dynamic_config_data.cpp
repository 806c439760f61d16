#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

namespace corvo::dynamic_config {

json::Result<DynamicConfigData> decode_dynamic_config(std::string_view text) {
    return json::from_text<DynamicConfigData>(text);
}

}  // namespace corvo::dynamic_config
