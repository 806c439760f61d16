#include "domain/model/model_catalogue_records.hpp"

#include <array>

namespace corvo::model {

namespace {

constexpr std::array<std::string_view, 13> usage_names = {
    "chat_completion", "fast_apply", "summary", "context_selection", "custom_model",
    "reader", "default", "input_optimization", "title_generation", "custom_agent_generation",
    "inline_chat", "image_ocr", "unknown",
};

}  // namespace

std::string_view model_usage_wire_name(ModelUsage u) { return usage_names.at(static_cast<std::size_t>(u)); }

std::string corvo_json_debug(ModelUsage u) { return json::detail::pascal_case(model_usage_wire_name(u)); }

}  // namespace corvo::model

namespace corvo::json {

Result<model::ModelUsage> Codec<model::ModelUsage>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    std::string_view text = v.get_string();
    for (std::size_t i = 0; i < model::usage_names.size(); ++i)
        if (model::usage_names[i] == text) return static_cast<model::ModelUsage>(i);
    return model::ModelUsage::unknown;
}

}  // namespace corvo::json
