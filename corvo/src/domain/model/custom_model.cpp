#include "domain/model/custom_model.hpp"

namespace corvo::model {

std::string corvo_json_debug(const ConfigSource& v) { return std::to_string(v.value); }

}  // namespace corvo::model

namespace corvo::json {

Result<model::ConfigSource> Codec<model::ConfigSource>::decode(const bj::value& v, DecodeContext& ctx) {
    auto i = Codec<std::int32_t>::decode(v, ctx);
    if (!i) return std::unexpected(std::move(i.error()));
    return model::ConfigSource{(*i == 2 || *i == 3) ? *i : 1};
}

}  // namespace corvo::json
