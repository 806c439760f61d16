#pragma once
// The records of the model gateway's custom-model and provider calls. Requests are written with
// every member in order (absent values as null); replies are read by key. The provider and
// selection-mode entries are handed on as the gateway sent them.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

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

struct ModelCommonResponse {
    std::int32_t code = 0;
    std::optional<std::string> message;
    std::optional<std::string> err_message;
};
CORVO_JSON_RECORD(ModelCommonResponse, (), (code, message, err_message))
constexpr json::RecordOptions corvo_json_options(const ModelCommonResponse*) { return {.null_for_absent = true}; }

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

enum class ModelUpdateAction { update, del };
std::string corvo_json_debug(ModelUpdateAction a);

// An identifier given as a decimal text ("+42", "-7") or as an integer; written as the integer.
struct StringOrInt {
    std::int64_t value = 0;
    StringOrInt() = default;
    StringOrInt(std::int64_t v) : value(v) {}  // NOLINT: an identifier converts both ways
    operator std::int64_t() const { return value; }
};
inline std::string corvo_json_debug(const StringOrInt& id) { return std::to_string(id.value); }

struct ModelUpdateRequest {
    ModelUpdateAction action = ModelUpdateAction::update;
    StringOrInt id;
    std::optional<std::string> ak;
    std::optional<std::string> provider;
    std::optional<std::string> model_name;
    std::optional<bool> status;
    std::optional<std::uint64_t> auth_type;
    std::optional<std::string> region;
    std::optional<std::string> sk;
    std::optional<std::string> base_url;
};
CORVO_JSON_RECORD(ModelUpdateRequest, (),
                  (action, id, ak, provider, model_name, status, auth_type, region, sk, base_url))
constexpr json::RecordOptions corvo_json_options(const ModelUpdateRequest*) { return with_credentials; }

struct ProvidersListRequest {};
CORVO_JSON_RECORD(ProvidersListRequest, (), ())

struct ProvidersListResponse {
    std::vector<boost::json::value> providers;
};
CORVO_JSON_RECORD(ProvidersListResponse, (), (providers))

struct GetModelSelectionModesRequest {};
CORVO_JSON_RECORD(GetModelSelectionModesRequest, (), ())

struct GetModelSelectionModesResponseData {
    std::vector<boost::json::value> mode_list;
};
CORVO_JSON_RECORD(GetModelSelectionModesResponseData, (), (mode_list))

struct GetModelSelectionModesResponse {
    GetModelSelectionModesResponseData data;
};
CORVO_JSON_RECORD(GetModelSelectionModesResponse, (), (data))

}  // namespace corvo::adapter

namespace corvo::json {

template <>
struct Codec<adapter::StringOrInt> {
    static Result<adapter::StringOrInt> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const adapter::StringOrInt& id) { return bj::value(id.value); }
};

// "update" or "delete".
template <>
struct Codec<adapter::ModelUpdateAction> {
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
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelUpdateRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ProvidersListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ProvidersListResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetModelSelectionModesResponse);
