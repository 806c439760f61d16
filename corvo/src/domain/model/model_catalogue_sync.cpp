#include "domain/model/model_catalogue_sync.hpp"

#include "domain/model/prompt_assembly.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/json_text.hpp"

#include <algorithm>

namespace corvo::model {

namespace {

std::expected<std::string, std::string> utf8_text(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!json::is_valid_utf8(text)) return std::unexpected("invalid utf-8 sequence");
    return text;
}

void append_unique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

bool config_is_exact(const ModelConfigInfo& config) {
    if (config.usage == ModelUsage::custom_model) return false;
    if (config.config_source) return !(*config.config_source == 2 || *config.config_source == 3);
    if (!config.display_config) return true;
    return !config.display_config->is_custom_model.value_or(false);
}

ApplicationConfig application_config_of(const std::optional<ModelConfigMeta>& metadata) {
    if (metadata && metadata->client_config) {
        auto decoded = decode_application_config(*metadata->client_config);
        if (decoded) return std::move(*decoded);
    }
    return ApplicationConfig{};
}

std::vector<ModelConfigInfo> expand_config_list(const std::vector<ModelConfigInfo>& configs) {
    std::vector<ModelConfigInfo> items;
    items.reserve(configs.size());
    for (const auto& config : configs) {
        if (!config.custom_models) {
            items.push_back(config);
            continue;
        }
        for (const auto& name : *config.custom_models) {
            ModelConfigInfo item = config;
            item.config_name = name;
            item.usage = ModelUsage::custom_model;
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::expected<void, ModelManagerError> build_model_maps(ModelMaps& maps, const chat::AgentContext& context,
                                                        RawChatFunction function, DetailParamResponse response,
                                                        bool skip_config_list, PromptSetForm form) {
    auto& data = response.data;
    maps.user_entries.insert_or_assign(model_user_key(context), application_config_of(data.metadata));

    std::optional<std::vector<std::string>> ab_versions;
    if (data.metadata) ab_versions = data.metadata->ab_versions;

    std::vector<ModelConfigInfo> items = expand_config_list(data.config_info_list);
    if (!skip_config_list) maps.config_lists.insert_or_assign(model_function_key(context, function), items);

    auto pin = utf8_text(response.request_pin);
    if (!pin) return std::unexpected(ModelManagerError{ModelManagerError::Kind::DecryptError,
                                                       "failed to convert seasoning info: " + pin.error()});
    auto time = utf8_text(response.request_at);
    if (!time) return std::unexpected(ModelManagerError{ModelManagerError::Kind::DecryptError,
                                                        "failed to convert timing info: " + time.error()});

    PromptStash stash;
    PromptAssemblyCache readings;
    if (data.metadata && data.metadata->encrypted_prompt_set) {
        auto decoded = decode_prompt_stash(*data.metadata->encrypted_prompt_set, *pin, *time, form);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        stash = std::move(*decoded);
    }

    for (auto& item : items) {
        const bool exact = config_is_exact(item);
        auto config_key = model_config_key(context, function, item.config_name, exact);
        if (item.display_config) {
            if (item.display_config->is_custom_model.value_or(false) && item.usage != ModelUsage::custom_model)
                continue;
            maps.config_entries.insert_or_assign(config_key, *item.display_config);
        }
        if (auto flags = decode_config_extra_config(item.extra_config))
            maps.model_flags.insert_or_assign(config_key, std::move(*flags));
        append_unique(maps.usage_configs[model_usage_key(context, function, item.usage, exact)], item.config_name);
        if (item.is_default)
            maps.usage_configs.insert_or_assign(model_usage_key(context, function, ModelUsage::default_, exact),
                                                std::vector<std::string>{item.config_name});
        if (item.model_detail_list) {
            for (auto& model : *item.model_detail_list) {
                maps.config_models[config_key].push_back(model.model_name);
                auto prompt_key = model_prompt_config_key(context, function, item.config_name, model.model_name, exact);
                std::vector<ModelPromptConfig> applied;
                if (model.prompt_config_list)
                    applied = assemble_model_prompts(maps, stash, context, function, item.config_name,
                                                     model.model_name, exact, *model.prompt_config_list, &readings);
                if (model.model_extra_config) {
                    auto settings = decode_model_extra_config(*model.model_extra_config);
                    if (settings) maps.model_details.insert_or_assign(prompt_key, std::move(*settings));
                }
                ModelDetailInfo record = std::move(model);
                record.prompt_config_list = std::move(applied);
                record.ab_versions = ab_versions;
                maps.prompt_configs.insert_or_assign(std::move(prompt_key), std::move(record));
            }
        }
        if (item.config_source)
            maps.config_limits.insert_or_assign(std::move(config_key), static_cast<std::uint32_t>(*item.config_source));
    }
    return {};
}

std::expected<void, ModelManagerError> parse_model_catalogue(ModelMaps& maps, const chat::AgentContext& context,
                                                             RawChatFunction function, DetailParamResponse response,
                                                             bool skip_config_list, PromptSetForm form) {
    telemetry::DrelmEvent event;
    auto result = build_model_maps(maps, context, function, std::move(response), skip_config_list, form);
    std::optional<std::string> server_error;
    if (!result) server_error = result.error().display();
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context),
                               telemetry::DrelmName::model_parse,
                               telemetry::model_parse_payload(static_cast<telemetry::RawChatFunction>(function),
                                                              server_error));
    return result;
}

}  // namespace corvo::model
