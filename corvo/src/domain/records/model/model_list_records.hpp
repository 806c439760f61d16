/*
 * Describes, as JSON records, the answer that lists models and the request that names the function
 * to list them for. ModelListResponse holds ModelConfig entries, and these nest the smaller
 * records for window size, turn limits, usage and commercial data. A record is a plain struct
 * followed by a macro line that names its members, with a corvo_json_options overload where absent
 * members or key names need special treatment. A 64-bit id takes its own path through a
 * hand-written Codec specialization. The extern lines at the end leave five of the codecs to be
 * compiled in a single source file.
 */
#pragma once
// The model list the model handler answers the IDE with, and the request that asks for it. The
// answer is written only; every optional member that is absent is written as null, and the keys
// follow the declaration order.

#include "corvo/base/json_codec.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

// A 64-bit id written as a JSON string of its decimal digits, so the IDE loses no precision.
struct Int64AsText {
    // As a JSON number, 9007199254740993 would be read by a double-based parser as
    // 9007199254740992; as text every digit survives.
    std::int64_t value = 0;
};
inline std::string corvo_json_debug(const Int64AsText& v) { return std::to_string(v.value); }

// BOOST_DESCRIBE_ENUM repeats the enumerators by hand, so a new one must be added to both lists or
// reflection will not know it.
enum class CoreMemoryEnableType { Enable, Disable, NewEnable };
BOOST_DESCRIBE_ENUM(CoreMemoryEnableType, Enable, Disable, NewEnable)

inline constexpr json::Rename default_key[] = {{"default_", "default"}};
// "default" is a reserved word in C++, so the members are called default_ and this table restores
// the key. A window size with max {1000} and no default is written as
// {"max":[1000],"default":null}.
inline constexpr json::RecordOptions nullable_with_default_key{.null_for_absent = true, .renames = default_key};

struct ModelContextWindowSize {
    std::optional<std::vector<std::int32_t>> max;
    std::optional<std::int32_t> default_;
};
CORVO_JSON_RECORD(ModelContextWindowSize, (), (max, default_))
constexpr json::RecordOptions corvo_json_options(const ModelContextWindowSize*) { return nullable_with_default_key; }

struct ModelMaxTurnsInfoEnterprisePersonal {
    std::optional<std::uint64_t> default_;
    std::optional<std::uint64_t> max;
};
CORVO_JSON_RECORD(ModelMaxTurnsInfoEnterprisePersonal, (), (default_, max))
constexpr json::RecordOptions corvo_json_options(const ModelMaxTurnsInfoEnterprisePersonal*) {
    return nullable_with_default_key;
}

struct SaasUsage {
    std::optional<std::int32_t> max;
    std::optional<std::int32_t> default_;
};
CORVO_JSON_RECORD(SaasUsage, (), (max, default_))
constexpr json::RecordOptions corvo_json_options(const SaasUsage*) { return nullable_with_default_key; }

// A manual_usage that is not finite is written as null.
struct ModelCommercialInfo {
    double manual_usage = 0;
    std::optional<std::string> info;
};
CORVO_JSON_RECORD(ModelCommercialInfo, (), (manual_usage, info))
constexpr json::RecordOptions corvo_json_options(const ModelCommercialInfo*) { return {.null_for_absent = true}; }

// Plain members are written with their value even when nobody set them, such as false, 0 or an
// empty string; optional ones let the reader tell "not given" (null) from a real false or 0.
struct ModelConfig {
    std::string name;
    bool multimodal = false;
    bool is_default = false;
    std::string custom_config;
    std::string display_name;
    std::optional<std::int32_t> prompt_max_tokens;
    std::optional<ModelContextWindowSize> context_window_size;
    std::optional<bool> is_new;
    std::optional<bool> is_beta;
    std::optional<CoreMemoryEnableType> core_memory_enable_type;
    std::optional<std::string> model_type;
    std::optional<bool> builder;
    std::optional<bool> is_preset;
    std::optional<bool> client_connect;
    std::optional<std::string> provider;
    std::optional<std::map<std::string, std::string>> icon;
    std::optional<std::string> ak;
    std::optional<std::string> base_url;
    std::optional<bool> is_custom_base_url;
    std::optional<bool> status;
    std::optional<Int64AsText> custom_model_id;
    std::optional<std::int32_t> fee_model_level;
    std::optional<bool> max_mode;
    std::optional<bool> is_dollar_max;
    std::optional<bool> is_max_default;
    std::uint8_t config_source = 0;
    std::optional<bool> selectable;
    std::optional<ModelCommercialInfo> commercial_info;
    std::optional<ModelMaxTurnsInfoEnterprisePersonal> max_turns;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> sk;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<SaasUsage> saas_usage;
    // Free-form JSON passed on as it is. An absent value and a present JSON null both come out as
    // null, so the reader cannot tell them apart.
    std::optional<boost::json::value> features;
    std::optional<std::string> feedback_group_link;
    std::optional<bool> is_internal_usage_limit;
    std::optional<bool> is_l4_repo_restricted;
};
// A member added to the struct must be added to this list too, at the same position, to keep the
// keys in declaration order.
CORVO_JSON_RECORD(ModelConfig, (),
                  (name, multimodal, is_default, custom_config, display_name, prompt_max_tokens, context_window_size,
                   is_new, is_beta, core_memory_enable_type, model_type, builder, is_preset, client_connect, provider,
                   icon, ak, base_url, is_custom_base_url, status, custom_model_id, fee_model_level, max_mode,
                   is_dollar_max, is_max_default, config_source, selectable, commercial_info, max_turns, tags, sk,
                   auth_type, region, saas_usage, features, feedback_group_link, is_internal_usage_limit,
                   is_l4_repo_restricted))
inline constexpr std::string_view model_config_secrets[] = {"ak", "sk"};
// The pointer parameter only selects the overload by type and is not read. The secrets are matched
// by name as plain strings, so renaming one of those members means changing the array as well.
constexpr json::RecordOptions corvo_json_options(const ModelConfig*) {
    return {.null_for_absent = true, .secrets = model_config_secrets};
}

struct ModelListResponse {
    std::vector<ModelConfig> model_list;
    bool disable_custom_model = false;
};
// Needs no options overload, since neither member is optional: an empty list is still written as a
// list.
CORVO_JSON_RECORD(ModelListResponse, (), (model_list, disable_custom_model))

// The data of "model_list": the function whose list is asked for, as its code; null or absent
// asks for none.
struct GetModelListRequest {
    std::optional<RawChatFunction> raw_chat_function;
};
CORVO_JSON_RECORD(GetModelListRequest, (), (raw_chat_function))

}  // namespace corvo::model

namespace corvo::json {

// Has to be declared before any code instantiates the codec of ModelConfig, whose custom_model_id
// uses it. Only encode exists, so a record holding this type can be written but not read.
template <>
struct Codec<model::Int64AsText> {
    static bj::value encode(const model::Int64AsText& v) { return bj::value(std::to_string(v.value)); }
};

}  // namespace corvo::json

// Each extern line pairs with an instantiation in the codec source file; one without its partner
// would leave the linker with unresolved symbols.
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelContextWindowSize);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelMaxTurnsInfoEnterprisePersonal);
CORVO_JSON_RECORD_EXTERN(corvo::model::SaasUsage);
CORVO_JSON_RECORD_EXTERN(corvo::model::ModelCommercialInfo);
CORVO_JSON_RECORD_EXTERN(corvo::model::GetModelListRequest);
