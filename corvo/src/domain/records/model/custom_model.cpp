#include "domain/records/model/custom_model.hpp"

namespace corvo::model {

std::string corvo_json_debug(const ConfigSource& v) { return std::to_string(v.value); }

std::string corvo_json_debug(const CustomModelFunction& f) { return corvo_json_debug(f.value); }

std::string corvo_json_debug(SmartSelectionStrategy s) { return json::to_json_text(s); }

}  // namespace corvo::model

namespace corvo::json {

Result<model::ConfigSource> Codec<model::ConfigSource>::decode(const bj::value& v, DecodeContext& ctx) {
    auto i = Codec<std::int32_t>::decode(v, ctx);
    if (!i) return std::unexpected(std::move(i.error()));
    return model::ConfigSource{(*i == 2 || *i == 3) ? *i : 1};
}

Result<model::CustomModelFunction> Codec<model::CustomModelFunction>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) {
        auto named = model::parse_raw_chat_function(v.as_string());
        if (!named) return std::unexpected(ctx.error(std::move(named.error())));
        return model::CustomModelFunction{*named};
    }
    auto code = Codec<model::RawChatFunction>::decode(v, ctx);
    if (!code) return std::unexpected(std::move(code.error()));
    return model::CustomModelFunction{*code};
}

Result<model::SmartSelectionStrategy> Codec<model::SmartSelectionStrategy>::decode(const bj::value& v,
                                                                                   DecodeContext& ctx) {
    using model::SmartSelectionStrategy;
    if (v.is_string()) {
        const auto& s = v.as_string();
        if (s == "manual") return SmartSelectionStrategy::manual;
        if (s == "auto") return SmartSelectionStrategy::automatic;
        if (s == "max") return SmartSelectionStrategy::max;
        static constexpr std::string_view names[] = {"manual", "auto", "max"};
        return std::unexpected(ctx.error("unknown variant `" + std::string(s) + "`, expected " + one_of(names)));
    }
    auto code = Codec<std::uint8_t>::decode(v, ctx);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code > 2) return std::unexpected(invalid_value(ctx, v, "0, 1 or 2"));
    return static_cast<SmartSelectionStrategy>(*code);
}

bj::value Codec<model::SmartSelectionStrategy>::encode(model::SmartSelectionStrategy s) {
    switch (s) {
        case model::SmartSelectionStrategy::automatic: return "auto";
        case model::SmartSelectionStrategy::max: return "max";
        default: return "manual";
    }
}

}  // namespace corvo::json
