#pragma once
// Records nested in the model catalogue entries the back end serves, and the display options
// the IDE sends with a custom model. Read only.

#include "domain/model/model_list_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

// A missing member is false; null is refused.
struct MemoryDisplayConfig {
    bool enable = false;
    bool is_new = false;
};
CORVO_JSON_RECORD(MemoryDisplayConfig, (), (enable, is_new))
inline constexpr std::string_view memory_display_defaulted[] = {"enable", "is_new"};
constexpr json::RecordOptions corvo_json_options(const MemoryDisplayConfig*) {
    return {.defaulted = memory_display_defaulted};
}

struct ModelDisplayConfig {
    std::string display_name;
    std::optional<std::string> model_capability;
    std::optional<bool> is_new;
    std::optional<bool> is_beta;
    std::optional<bool> multimodal;
    std::optional<bool> builder;
    std::optional<bool> is_custom_model;
    std::optional<std::int32_t> fee_model_level;
    std::optional<bool> max_mode;
    std::optional<bool> is_dollar_max;
    std::optional<bool> is_max_default;
    std::optional<bool> can_use_super_model;
    std::optional<ModelCommercialInfo> commercial_info;
    std::optional<std::vector<std::string>> tags;
    std::optional<MemoryDisplayConfig> memory_display_config;
    std::optional<std::string> feedback_group_link;
    std::optional<bool> is_internal_usage_limit;
    std::optional<bool> is_l4_repo_restricted;
};
CORVO_JSON_RECORD(ModelDisplayConfig, (),
                  (display_name, model_capability, is_new, is_beta, multimodal, builder, is_custom_model,
                   fee_model_level, max_mode, is_dollar_max, is_max_default, can_use_super_model, commercial_info,
                   tags, memory_display_config, feedback_group_link, is_internal_usage_limit, is_l4_repo_restricted))

struct ModelCustomConfig {
    std::optional<bool> client_connect;
    std::optional<std::string> ak;
    std::optional<std::string> base_url;
    std::optional<bool> status;
    std::optional<std::int64_t> custom_model_id;
    std::optional<std::map<std::string, std::string>> icon;
    std::optional<std::map<std::string, std::string>> description;
    std::optional<std::string> sk;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<bool> is_custom_base_url;
};
CORVO_JSON_RECORD(ModelCustomConfig, (),
                  (client_connect, ak, base_url, status, custom_model_id, icon, description, sk, auth_type, region,
                   is_custom_base_url))
inline constexpr std::string_view model_custom_config_secrets[] = {"ak", "sk"};
constexpr json::RecordOptions corvo_json_options(const ModelCustomConfig*) {
    return {.secrets = model_custom_config_secrets};
}

// The back end sends these keys in PascalCase.
struct ModelDetailConfig {
    std::optional<std::string> name;
    std::optional<double> temperature;
    std::optional<std::int32_t> max_token;
    std::optional<std::int32_t> prompt_max_tokens;
    std::optional<std::int32_t> ckg_prompt_max_tokens;
    std::optional<double> top_p;
    std::optional<std::int32_t> top_k;
    std::optional<std::int32_t> min_new_tokens;
    std::optional<double> repetition_penalty;
    std::optional<std::vector<std::string>> enabled_models;
    std::optional<std::vector<std::string>> stop;
    std::optional<double> threshold;
};
CORVO_JSON_RECORD(ModelDetailConfig, (),
                  (name, temperature, max_token, prompt_max_tokens, ckg_prompt_max_tokens, top_p, top_k,
                   min_new_tokens, repetition_penalty, enabled_models, stop, threshold))
inline constexpr json::Rename model_detail_keys[] = {
    {"name", "Name"},
    {"temperature", "Temperature"},
    {"max_token", "MaxToken"},
    {"prompt_max_tokens", "PromptMaxTokens"},
    {"ckg_prompt_max_tokens", "CkgPromptMaxTokens"},
    {"top_p", "TopP"},
    {"top_k", "TopK"},
    {"min_new_tokens", "MinNewTokens"},
    {"repetition_penalty", "RepetitionPenalty"},
    {"enabled_models", "EnabledModels"},
    {"stop", "Stop"},
    {"threshold", "Threshold"},
};
constexpr json::RecordOptions corvo_json_options(const ModelDetailConfig*) { return {.renames = model_detail_keys}; }

struct ModelPromptConfig {
    std::string prompt_key;
    std::optional<std::string> prompt_label;
    std::optional<std::string> prompt_version;
};
CORVO_JSON_RECORD(ModelPromptConfig, (), (prompt_key, prompt_label, prompt_version))

}  // namespace corvo::model
