#include "domain/model/model_config_builder.hpp"

#include "corvo/base/log.hpp"

#include <limits>

namespace corvo::model {

std::pair<ConfigSource, bool> model_source_of_entry(std::optional<std::int32_t> config_source,
                                                    std::optional<bool> is_custom_model) {
    std::int32_t source = 1;
    if (config_source) source = (*config_source == 2 || *config_source == 3) ? *config_source : 1;
    else if (is_custom_model && *is_custom_model) source = 3;
    return {ConfigSource{source}, source == 1};
}

std::optional<std::int64_t> context_budget_of_detail(const ModelDetailInfo& detail) {
    if (!detail.prompt_max_tokens || !detail.max_tokens) return std::nullopt;
    return std::int64_t{*detail.prompt_max_tokens} + *detail.max_tokens;
}

std::optional<std::vector<std::int32_t>> context_window_sizes_of_detail(const ModelDetailInfo& detail) {
    auto budget = context_budget_of_detail(detail);
    if (!budget) return std::nullopt;
    auto clamp = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(v, INT32_MIN), INT32_MAX));
    };
    std::vector<std::int32_t> sizes{clamp(*budget)};
    if (!detail.large_prompt_max_tokens || !detail.prompt_token_step_size) return sizes;
    std::int64_t step = *detail.prompt_token_step_size;
    if (step <= 0) {
        CORVO_LOG_WARN("prompt_token_step must be greater than 0, got {}", step);
        return sizes;
    }
    for (std::int64_t v = *budget + step; v <= *detail.large_prompt_max_tokens; v += step) sizes.push_back(clamp(v));
    return sizes;
}

std::optional<CustomModel> custom_model_from_catalogue_entry(std::string config_name,
                                                             std::optional<ModelDetailInfo> detail,
                                                             std::optional<ModelDisplayConfig> display,
                                                             std::optional<ModelExtraConfig> model_settings,
                                                             std::optional<ApplicationConfig> application_settings,
                                                             std::optional<std::int32_t> config_source) {
    if (!detail || !display) return std::nullopt;
    CustomModel m;
    m.provider = detail->provider;
    auto [source, preset] = model_source_of_entry(config_source, display->is_custom_model);
    m.config_source = source;
    m.is_preset = preset;
    m.config_name = std::move(config_name);
    m.model_name = detail->model_name;
    m.display_model_name = display->display_name;
    if (const auto& custom = detail->custom_config) {
        m.ak = custom->ak;
        m.base_url = custom->base_url;
        m.sk = custom->sk;
        m.region = custom->region;
        m.auth_type = custom->auth_type.value_or(0);
        m.use_remote_service = custom->client_connect.has_value() && !*custom->client_connect;
    } else {
        m.auth_type = 0;
        m.use_remote_service = true;
    }
    m.multimodal = display->multimodal;
    m.prompt_max_tokens = detail->prompt_max_tokens;
    m.toolcall_history_max_tokens = detail->tool_call_history_max_tokens;
    m.max_tokens = detail->max_tokens;
    if (!detail->encrypted_model_params.empty()) m.encrypted_model_params = detail->encrypted_model_params;
    m.extra_config = std::move(model_settings);
    m.ab_versions = detail->ab_versions;
    if (detail->prompt_config_list) {
        std::string set;
        bool first = true;
        for (const auto& p : *detail->prompt_config_list) {
            if (!first) set += ',';
            first = false;
            set += p.prompt_key;
            set += '_';
            if (p.prompt_version) set += *p.prompt_version;
        }
        m.prompt_set = std::move(set);
    }
    m.context_window_sizes = context_window_sizes_of_detail(*detail);
    m.max_turn = detail->max_turn;
    m.display_options = std::move(display);
    m.application_config = std::move(application_settings);
    return m;
}

}  // namespace corvo::model
