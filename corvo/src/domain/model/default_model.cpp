#include "domain/model/default_model.hpp"

namespace corvo::model {

CustomModel default_model_info() {
    CustomModel m;
    m.config_name = "deepseek-v3.1";
    m.is_preset = true;
    m.use_remote_service = true;
    m.config_source = ConfigSource{1};
    m.multimodal = true;
    m.max_turn = 35;
    m.max_tokens = 1000;
    return m;
}

}  // namespace corvo::model
