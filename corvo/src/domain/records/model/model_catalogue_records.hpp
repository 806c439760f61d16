#pragma once
// The model catalogue: the response the back end serves per function (`DetailParamResponse`), the
// records nested in it, and the display options the IDE sends with a custom model. One reader and
// one writer serve the back end's reply, the cache rows and the repository files. Members are read
// by their exact names; unknown members are skipped; a repeated member or a missing required one
// rejects the document. Absent optional members are written as null, except in `ModelDetailConfig`
// (left out) and an empty `encrypted_model_params` (left out).

#include "domain/records/model/model_list_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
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
    return {.null_for_absent = true, .defaulted = memory_display_defaulted};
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

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ModelDisplayConfig);
};
CORVO_JSON_RECORD(ModelDisplayConfig, (),
                  (display_name, model_capability, is_new, is_beta, multimodal, builder, is_custom_model,
                   fee_model_level, max_mode, is_dollar_max, is_max_default, can_use_super_model, commercial_info,
                   tags, memory_display_config, feedback_group_link, is_internal_usage_limit, is_l4_repo_restricted))
constexpr json::RecordOptions corvo_json_options(const ModelDisplayConfig*) { return {.null_for_absent = true}; }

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
    return {.null_for_absent = true, .secrets = model_custom_config_secrets};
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
constexpr json::RecordOptions corvo_json_options(const ModelDetailConfig*) { return {.naming = json::Naming::pascal_case}; }

struct ModelPromptConfig {
    std::string prompt_key;
    std::optional<std::string> prompt_label;
    std::optional<std::string> prompt_version;
};
CORVO_JSON_RECORD(ModelPromptConfig, (), (prompt_key, prompt_label, prompt_version))
constexpr json::RecordOptions corvo_json_options(const ModelPromptConfig*) { return {.null_for_absent = true}; }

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
constexpr json::RecordOptions corvo_json_options(const ModelEcryptedPrompt*) { return {.null_for_absent = true}; }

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
constexpr json::RecordOptions corvo_json_options(const ModelConfigMeta*) { return {.null_for_absent = true}; }

// One model of a catalogue configuration. `model_extra_config` is JSON text, decoded separately;
// a missing `encrypted_model_params` is empty, and an empty one is not written. `ab_versions` is
// held in memory only (the catalogue's A/B versions, set by the sync).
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
    std::optional<std::vector<std::string>> ab_versions;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ModelDetailInfo);
};
CORVO_JSON_RECORD(ModelDetailInfo, (),
                  (model_name, provider, icon, prompt_max_tokens, max_tokens, tool_call_history_max_tokens,
                   custom_config, encrypted_prompt_list, model_hyper_params, encrypted_model_params,
                   model_extra_config, prompt_config_list, agent_prompt_config_list, max_turn,
                   large_prompt_max_tokens, prompt_token_step_size, model_entitlement_usage_cost, ab_versions))
inline constexpr std::string_view model_detail_info_defaulted[] = {"encrypted_model_params"};
inline constexpr std::string_view model_detail_info_skipped[] = {"ab_versions"};
constexpr json::RecordOptions corvo_json_options(const ModelDetailInfo*) {
    return {.null_for_absent = true,
            .defaulted = model_detail_info_defaulted,
            .skipped = model_detail_info_skipped,
            .left_out_when_empty = model_detail_info_defaulted};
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
constexpr json::RecordOptions corvo_json_options(const ModelConfigInfo*) { return {.null_for_absent = true}; }

struct DetailParamResponseData {
    std::vector<ModelConfigInfo> config_info_list;
    std::optional<ModelConfigMeta> metadata;
    std::optional<bool> allow_tenant_user_add_model;
};
CORVO_JSON_RECORD(DetailParamResponseData, (), (config_info_list, metadata, allow_tenant_user_add_model))
constexpr json::RecordOptions corvo_json_options(const DetailParamResponseData*) { return {.null_for_absent = true}; }

// The catalogue response of one function. `request_at` and `request_pin` are the raw bytes of the
// reply headers "x-request-at" and "x-request-pin" (empty when absent), written as arrays of
// numbers; they travel with the data so that whoever reads the document back can open its
// sealed templates.
struct DetailParamResponse {
    std::vector<std::uint8_t> request_at;
    std::vector<std::uint8_t> request_pin;
    DetailParamResponseData data;
};
CORVO_JSON_RECORD(DetailParamResponse, (), (request_at, request_pin, data))

// The smart-selection mode of a catalogue request, written as its number.
enum class ModelSmartSelectionMode : std::uint8_t { Manual = 0, Auto = 1, Max = 2 };
std::string corvo_json_debug(ModelSmartSelectionMode m);

struct CurrentConfigInfo {
    std::string config_name;
    bool is_custom_model = false;
};
CORVO_JSON_RECORD(CurrentConfigInfo, (), (config_name, is_custom_model))

// The catalogue request of one function; every key is written, absent ones as null.
struct DetailParamRequest {
    std::string function;
    std::optional<std::vector<std::string>> config_names;
    std::optional<bool> need_prompt;
    std::optional<CurrentConfigInfo> current_config_info;
    std::optional<bool> poly_prompt;
    std::optional<ModelSmartSelectionMode> mode_type;
    std::optional<std::string> agent_type;
    std::optional<std::string> ab_force_vids;
    std::optional<std::uint64_t> ab_autotest_advanced_mode;
    std::uint8_t access_type = 0;
};
CORVO_JSON_RECORD(DetailParamRequest, (),
                  (function, config_names, need_prompt, current_config_info, poly_prompt, mode_type, agent_type,
                   ab_force_vids, ab_autotest_advanced_mode, access_type))
constexpr json::RecordOptions corvo_json_options(const DetailParamRequest*) { return {.null_for_absent = true}; }

// The model list request of one function ("scene").
struct ModelListRequest {
    RawChatFunction scene = RawChatFunction::unknown;
};
CORVO_JSON_RECORD(ModelListRequest, (), (scene))

// The auto-mode pick request ("api/v1/commercial/get_mode_info"); every key is written, absent
// ones as null.
struct AutoModelSelectionRequest {
    std::string function;
    std::optional<ModelSmartSelectionMode> mode_type;
    std::string session_id;
    std::string chat_session_id;
    std::optional<bool> need_prompt;
    std::optional<bool> poly_prompt;
    std::optional<CurrentConfigInfo> current_config_info;
    std::optional<bool> require_multimodal;
    std::optional<std::string> agent_type;
    std::uint8_t access_type = 0;
};
CORVO_JSON_RECORD(AutoModelSelectionRequest, (),
                  (function, mode_type, session_id, chat_session_id, need_prompt, poly_prompt, current_config_info,
                   require_multimodal, agent_type, access_type))
constexpr json::RecordOptions corvo_json_options(const AutoModelSelectionRequest*) { return {.null_for_absent = true}; }

// The pick: the picked configurations (the first is the pick) and their catalogue metadata.
// `status` is 0, 1 or 2.
struct AutoModelSelectionResponseData {
    std::vector<ModelConfigInfo> config_info_list;
    std::optional<ModelConfigMeta> metadata;
    std::uint8_t status = 0;
    std::optional<std::string> entitlement_id;
    std::optional<bool> is_unimodal;
};
CORVO_JSON_RECORD(AutoModelSelectionResponseData, (),
                  (config_info_list, metadata, status, entitlement_id, is_unimodal))
constexpr json::RecordOptions corvo_json_options(const AutoModelSelectionResponseData*) {
    return {.null_for_absent = true};
}

// The pick with the bytes of its "x-request-at" and "x-request-pin" headers (empty when missing).
struct AutoModelSelectionResponse {
    std::vector<std::uint8_t> request_at;
    std::vector<std::uint8_t> request_pin;
    AutoModelSelectionResponseData data;
};
CORVO_JSON_RECORD(AutoModelSelectionResponse, (), (request_at, request_pin, data))

// The one reader and writer of catalogue documents. Reading fails with the reader's text
// ("missing field `data`", "duplicate field `x`", type errors); writing never fails.
std::expected<DetailParamResponse, json::DecodeError> read_detail_param_response(std::string_view text);
std::string write_detail_param_response(const DetailParamResponse& response);
// The same document indented by two spaces per level, for the repository file.
std::string write_detail_param_response_pretty(const DetailParamResponse& response);

// Text of a JSON value indented by two spaces per level, members in stored order.
std::string pretty_json_text(const boost::json::value& value);

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::ModelUsage> {
    static Result<model::ModelUsage> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::ModelUsage u) { return bj::value(model::model_usage_wire_name(u)); }
};

template <>
struct Codec<model::ModelSmartSelectionMode> {
    static Result<model::ModelSmartSelectionMode> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::ModelSmartSelectionMode m) { return bj::value(static_cast<std::uint64_t>(m)); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::model::MemoryDisplayConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelDisplayConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelCustomConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelDetailConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelPromptConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelEcryptedPrompt);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelConfigMeta);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelDetailInfo);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelConfigInfo);
CORVO_JSON_RECORD_EXTERN(corvo::model::DetailParamResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::model::DetailParamResponse);
CORVO_JSON_RECORD_EXTERN(corvo::model::CurrentConfigInfo);
CORVO_JSON_RECORD_EXTERN(corvo::model::DetailParamRequest);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::model::AutoModelSelectionRequest);
CORVO_JSON_RECORD_EXTERN(corvo::model::AutoModelSelectionResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::model::AutoModelSelectionResponse);
