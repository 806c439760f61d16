/*
 * Describes the requests and replies for testing, adding and updating custom models and for
 * listing providers and selection modes. Requests that hold credentials share one set of options,
 * `with_credentials`, which writes absent values as null and masks what a failed decode found. Two
 * members need hand-written codecs, declared near the end: an identifier accepted as text or
 * integer, and the update action.
 */
#pragma once
// The records of the model gateway's custom-model and provider calls. Requests are written with
// every member in order (absent values as null); replies are read by key.

#include "domain/records/model/model_catalogue_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

// One entry of the optional `messages` of a connection test; `role` is open text and is not
// checked here.
struct ModelConnectMessage {
    std::string role;
    std::string content;
};
CORVO_JSON_RECORD(ModelConnectMessage, (), (role, content))

// What the IDE asks to test: credentials travel to the gateway only encrypted.
struct ModelConnectRequest {
    bool use_remote_service = false;
    std::string model_name;
    std::string provider;
    std::string ak;
    std::optional<std::string> base_url;
    std::optional<std::vector<ModelConnectMessage>> messages;
    // A bare number with no enumeration behind it, so the codec accepts any value that fits and
    // the meaning is left to both ends.
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<std::string> sk;
    std::optional<std::string> session_token;
};
CORVO_JSON_RECORD(ModelConnectRequest, (),
                  (use_remote_service, model_name, provider, ak, base_url, messages, auth_type, region, sk,
                   session_token))
// The records holding credentials show what a decode found by its kind only: a shifted array would
// otherwise put a key into the error text.
inline constexpr json::RecordOptions with_credentials{.null_for_absent = true, .mask_found = true};
constexpr json::RecordOptions corvo_json_options(const ModelConnectRequest*) { return with_credentials; }

// `message` and `err_message` are independent and may both be absent, so a caller reporting a
// failure needs a fallback such as the `code`.
struct ModelCommonResponse {
    std::int32_t code = 0;
    std::optional<std::string> message;
    std::optional<std::string> err_message;
};
CORVO_JSON_RECORD(ModelCommonResponse, (), (code, message, err_message))
constexpr json::RecordOptions corvo_json_options(const ModelCommonResponse*) { return {.null_for_absent = true}; }

// The member order is the written order and differs between requests: `ak` comes first here but
// fourth in `ModelConnectRequest`. Keep the macro list and the struct in step.
struct ModelAddRequest {
    std::string ak;
    std::string provider;
    std::string model_name;
    bool is_custom = false;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<std::string> sk;
    std::optional<std::string> base_url;
};
CORVO_JSON_RECORD(ModelAddRequest, (), (ak, provider, model_name, is_custom, auth_type, region, sk, base_url))
constexpr json::RecordOptions corvo_json_options(const ModelAddRequest*) { return with_credentials; }

// `delete` is a C++ keyword, so the enumerator is `del`; the JSON text is still "delete".
enum class ModelUpdateAction { update, del };
std::string corvo_json_debug(ModelUpdateAction a);

// An identifier given as a decimal text ("+42", "-7") or as an integer; written as the integer.
struct StringOrInt {
    std::int64_t value = 0;
    StringOrInt() = default;
    StringOrInt(std::int64_t v) : value(v) {}  // NOLINT: an identifier converts both ways
    // Lets the identifier be used directly where a 64-bit integer is expected.
    operator std::int64_t() const { return value; }
};
// Shows the number, not the text received: "+42" prints as 42.
inline std::string corvo_json_debug(const StringOrInt& id) { return std::to_string(id.value); }

// Only `action` and `id` are always set. The rest are optional and go out as null when absent, so
// one record serves both updating and deleting.
struct ModelUpdateRequest {
    ModelUpdateAction action = ModelUpdateAction::update;
    StringOrInt id;
    std::optional<std::string> ak;
    std::optional<std::string> provider;
    std::optional<std::string> model_name;
    // Absent, true and false are three different requests: leaving it unset is not the same as
    // sending false.
    std::optional<bool> status;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<std::string> sk;
    std::optional<std::string> base_url;
};
CORVO_JSON_RECORD(ModelUpdateRequest, (),
                  (action, id, ak, provider, model_name, status, auth_type, region, sk, base_url))
constexpr json::RecordOptions corvo_json_options(const ModelUpdateRequest*) { return with_credentials; }

// Has no members because the call takes no parameters; it still has a codec like the other
// requests.
struct ProvidersListRequest {};
CORVO_JSON_RECORD(ProvidersListRequest, (), ())

struct ModelDetail {
    std::string model_name;
    std::string display_name;
};
CORVO_JSON_RECORD(ModelDetail, (), (model_name, display_name))

struct Provider {
    std::string id;
    std::string name;
    std::vector<std::string> models;
    bool client_connect = false;
    std::string base_url;
    std::string api_key_doc;
    std::optional<std::string> model_list_doc;
    // At most one detail, while `models` is a list of names, so it cannot describe each of them.
    std::optional<ModelDetail> model_detail;
};
CORVO_JSON_RECORD(Provider, (),
                  (id, name, models, client_connect, base_url, api_key_doc, model_list_doc, model_detail))

struct ProvidersListResponse {
    std::vector<Provider> providers;
};
CORVO_JSON_RECORD(ProvidersListResponse, (), (providers))

struct GetModelSelectionModesRequest {};
CORVO_JSON_RECORD(GetModelSelectionModesRequest, (), ())

// `mode_type` is the number 0, 1 or 2; any other fails the decoding.
struct ModelSelectionModeConfig {
    model::ModelSmartSelectionMode mode_type = model::ModelSmartSelectionMode::Manual;
    std::optional<std::int32_t> vemo_request_type;
    std::string description;
    bool default_status = false;
    // Text, as is `upgrade_fee`, so neither can be used in arithmetic without parsing.
    std::string discount;
    std::optional<std::string> upgrade_fee;
    std::optional<bool> max_use_flag;
    std::optional<bool> is_unimodal;
};
CORVO_JSON_RECORD(ModelSelectionModeConfig, (),
                  (mode_type, vemo_request_type, description, default_status, discount, upgrade_fee, max_use_flag,
                   is_unimodal))

struct GetModelSelectionModesResponseData {
    std::vector<ModelSelectionModeConfig> mode_list;
};
CORVO_JSON_RECORD(GetModelSelectionModesResponseData, (), (mode_list))

struct GetModelSelectionModesResponse {
    // The extra level mirrors the reply, {"data": {"mode_list": [...]}}; the modes are not at the
    // top level.
    GetModelSelectionModesResponseData data;
};
CORVO_JSON_RECORD(GetModelSelectionModesResponse, (), (data))

}  // namespace corvo::adapter

namespace corvo::json {

template <>
struct Codec<adapter::StringOrInt> {
    static Result<adapter::StringOrInt> decode(const bj::value& v, DecodeContext& ctx);
    // The form received is not kept: an identifier read from the text "-7" is written as the
    // integer -7.
    static bj::value encode(const adapter::StringOrInt& id) { return bj::value(id.value); }
};

// "update" or "delete".
template <>
struct Codec<adapter::ModelUpdateAction> {
    // The enumerator name `del` is not the JSON text, so the spelling to accept is "delete".
    static Result<adapter::ModelUpdateAction> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(adapter::ModelUpdateAction a) {
        return bj::value(a == adapter::ModelUpdateAction::update ? "update" : "delete");
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelConnectMessage);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelConnectRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelCommonResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelAddRequest);
// Its `action` and `id` go through the two specializations above, which is why these lines come
// after them.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelUpdateRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ProvidersListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelDetail);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::Provider);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ProvidersListResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelSelectionModeConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesResponse);
