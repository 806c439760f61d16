#pragma once
// The custom model record found inside request data: the model a request asks for, with its
// settings and credentials.

#include "corvo/base/json_codec.hpp"
#include "domain/records/model/model_config_types.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

namespace bj = boost::json;

// config_source: 2 and 3 stay, every other integer becomes 1.
struct ConfigSource {
    std::int32_t value = 1;
    bool operator==(const ConfigSource&) const = default;
};
std::string corvo_json_debug(const ConfigSource& v);

// The model call function of a custom model: written as its code, read from the code or from
// its wire name.
struct CustomModelFunction {
    RawChatFunction value = RawChatFunction::unknown;
    CustomModelFunction() = default;
    CustomModelFunction(RawChatFunction f) : value(f) {}  // NOLINT: converts both ways on purpose
    operator RawChatFunction() const { return value; }
};
std::string corvo_json_debug(const CustomModelFunction& f);

struct PersistCustomModelMeta {
    std::optional<ModelSmartSelection> smart_selection;
};
CORVO_JSON_RECORD(PersistCustomModelMeta, (), (smart_selection))
constexpr json::RecordOptions corvo_json_options(const PersistCustomModelMeta*) { return {.null_for_absent = true}; }

struct CustomModel {
    std::optional<std::string> provider;
    bool is_preset = false;
    std::string config_name;
    ConfigSource config_source;
    std::string model_name;
    std::optional<std::string> display_model_name;
    std::optional<std::string> ak;
    std::optional<std::string> base_url;
    bool use_remote_service = false;
    std::optional<bool> multimodal;
    std::optional<std::int32_t> prompt_max_tokens;
    std::optional<std::int32_t> toolcall_history_max_tokens;
    std::string encrypted_model_params;
    std::optional<ModelExtraConfig> extra_config;
    std::optional<ConfigExtraConfig> function_extra_config;  // never read from or written to JSON
    std::optional<std::vector<std::string>> ab_versions;
    std::optional<PersistCustomModelMeta> persist_meta;
    std::optional<CustomModelFunction> raw_chat_function;
    std::optional<std::string> prompt_set;
    std::optional<std::vector<std::int32_t>> context_window_sizes;
    std::optional<std::uint64_t> max_turn;
    std::optional<ModelDisplayConfig> display_options;
    std::optional<std::int32_t> max_tokens;
    std::optional<ApplicationConfig> application_config;
    std::optional<std::string> sk;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<std::string> session_token;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(CustomModel);
};
CORVO_JSON_RECORD(CustomModel, (),
                  (provider, is_preset, config_name, config_source, model_name, display_model_name, ak, base_url,
                   use_remote_service, multimodal, prompt_max_tokens, toolcall_history_max_tokens,
                   encrypted_model_params, extra_config, function_extra_config, ab_versions, persist_meta,
                   raw_chat_function, prompt_set, context_window_sizes, max_turn, display_options, max_tokens,
                   application_config, sk, auth_type, region, session_token))
// Absent members are written as null, but an empty `encrypted_model_params` is left out.
inline constexpr std::string_view custom_model_defaulted[] = {"config_source", "model_name", "encrypted_model_params"};
inline constexpr std::string_view custom_model_skipped[] = {"function_extra_config"};
inline constexpr std::string_view custom_model_secrets[] = {"ak", "sk", "session_token"};
inline constexpr std::string_view custom_model_left_out[] = {"encrypted_model_params"};
constexpr json::RecordOptions corvo_json_options(const CustomModel*) {
    return {.null_for_absent = true,
            .defaulted = custom_model_defaulted,
            .skipped = custom_model_skipped,
            .secrets = custom_model_secrets,
            .left_out_when_empty = custom_model_left_out,
            .mask_found = true};
}

// One setting of the model's extra configuration; absent when the model has none.
template <class T, class Part>
std::optional<T> extra_setting(const CustomModel& model, std::optional<T> Part::*member) {
    if (!model.extra_config) return std::nullopt;
    return (*model.extra_config).*member;
}

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::CustomModelFunction> {
    static Result<model::CustomModelFunction> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const model::CustomModelFunction& f) { return Codec<model::RawChatFunction>::encode(f.value); }
};

template <>
struct Codec<model::ConfigSource> {
    static Result<model::ConfigSource> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const model::ConfigSource& v) { return bj::value(v.value); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::model::PersistCustomModelMeta);
CORVO_JSON_RECORD_EXTERN(corvo::model::CustomModel);
