#pragma once
// The model catalogue entries the back end serves per scene, the records nested in them, and the
// display options the IDE sends with a custom model. Members are read by their exact names;
// unknown members are skipped.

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

// What a catalogue configuration serves. Any text outside the table, also one that differs only
// in case, reads as `unknown`.
enum class ModelUsage : std::uint8_t {
    chat_completion,
    fast_apply,
    summary,
    context_selection,
    custom_model,
    reader,
    default_,
    input_optimization,
    title_generation,
    custom_agent_generation,
    inline_chat,
    image_ocr,
    unknown,
};
std::string_view model_usage_wire_name(ModelUsage u);
std::string corvo_json_debug(ModelUsage u);

struct ModelEcryptedPrompt {
    std::string prompt_key;
    std::optional<std::string> prompt_label;
    std::optional<std::string> prompt_version;
    std::string prompt_template;
};
CORVO_JSON_RECORD(ModelEcryptedPrompt, (), (prompt_key, prompt_label, prompt_version, prompt_template))

// The prompt and A/B metadata of a catalogue. `client_config` is JSON text, decoded separately.
struct ModelConfigMeta {
    std::optional<std::vector<std::string>> ab_versions;
    std::optional<std::string> prompt_set;
    std::optional<std::string> agent_type;
    std::optional<std::string> chat_process_version;
    std::optional<std::int32_t> prompt_tokens;
    std::optional<std::string> client_config;
    std::optional<std::vector<ModelEcryptedPrompt>> encrypted_prompt_set;
    std::optional<std::string> from;
};
CORVO_JSON_RECORD(ModelConfigMeta, (),
                  (ab_versions, prompt_set, agent_type, chat_process_version, prompt_tokens, client_config,
                   encrypted_prompt_set, from))

// One model of a catalogue configuration. `model_extra_config` is JSON text, decoded separately;
// a missing `encrypted_model_params` is empty.
struct ModelDetailInfo {
    std::string model_name;
    std::optional<std::string> provider;
    std::optional<std::map<std::string, std::string>> icon;
    std::optional<std::int32_t> prompt_max_tokens;
    std::optional<std::int32_t> max_tokens;
    std::optional<std::int32_t> tool_call_history_max_tokens;
    std::optional<ModelCustomConfig> custom_config;
    std::optional<std::vector<std::string>> encrypted_prompt_list;
    std::optional<ModelDetailConfig> model_hyper_params;
    std::string encrypted_model_params;
    std::optional<std::string> model_extra_config;
    std::optional<std::vector<ModelPromptConfig>> prompt_config_list;
    std::optional<std::vector<ModelPromptConfig>> agent_prompt_config_list;
    std::optional<std::uint64_t> max_turn;
    std::optional<std::int32_t> large_prompt_max_tokens;
    std::optional<std::int32_t> prompt_token_step_size;
    std::optional<std::int32_t> model_entitlement_usage_cost;
};
CORVO_JSON_RECORD(ModelDetailInfo, (),
                  (model_name, provider, icon, prompt_max_tokens, max_tokens, tool_call_history_max_tokens,
                   custom_config, encrypted_prompt_list, model_hyper_params, encrypted_model_params,
                   model_extra_config, prompt_config_list, agent_prompt_config_list, max_turn,
                   large_prompt_max_tokens, prompt_token_step_size, model_entitlement_usage_cost))
inline constexpr std::string_view model_detail_info_defaulted[] = {"encrypted_model_params"};
constexpr json::RecordOptions corvo_json_options(const ModelDetailInfo*) {
    return {.defaulted = model_detail_info_defaulted};
}

// One configuration of a scene's catalogue. `extra_config` is JSON text, decoded separately.
struct ModelConfigInfo {
    std::string config_name;
    ModelUsage usage = ModelUsage::unknown;
    bool is_default = false;
    std::optional<ModelDisplayConfig> display_config;
    std::optional<std::string> display_contact_config;
    std::string extra_config;
    std::optional<std::vector<ModelDetailInfo>> model_detail_list;
    std::optional<std::vector<std::string>> custom_models;
    std::optional<std::int32_t> config_source;
    std::optional<bool> config_switch;
    std::optional<bool> is_invisible_to_user;
};
CORVO_JSON_RECORD(ModelConfigInfo, (),
                  (config_name, usage, is_default, display_config, display_contact_config, extra_config,
                   model_detail_list, custom_models, config_source, config_switch, is_invisible_to_user))

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::ModelUsage> {
    static Result<model::ModelUsage> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::ModelUsage u) { return bj::value(model::model_usage_wire_name(u)); }
};

}  // namespace corvo::json
