#pragma once
// The model gateway calls of the model catalogue: the catalogue of one function
// ("api/ide/v1/get_detail_param"), the model list the IDE shows, and the auto-mode pick
// ("api/v1/commercial/get_mode_info"). The catalogue and the pick come back with the raw bytes of
// the reply headers "x-request-at" and "x-request-pin", which open their sealed templates.

#include "domain/chat/agent_context.hpp"
#include "domain/model/model_catalogue_records.hpp"
#include "domain/model/model_list_records.hpp"
#include "domain/model/model_manager_error.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

inline constexpr std::string_view detail_param_path = "api/ide/v1/get_detail_param";
inline constexpr std::string_view mode_info_path = "api/v1/commercial/get_mode_info";

struct ModelListRequest {
    RawChatFunction scene = RawChatFunction::unknown;
};
CORVO_JSON_RECORD(ModelListRequest, (), (scene))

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

class ModelGateway {
public:
    virtual ~ModelGateway() = default;
    // The catalogue of the request's function; a failed request or an undecodable reply is a
    // FetchModelParamError with the client's text.
    virtual boost::asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> get_model_detail_param(
        const chat::AgentContext& context, DetailParamRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<AutoModelSelectionResponse, http::HTTPRequestError>>
    get_auto_model_info(const chat::AgentContext& context, AutoModelSelectionRequest request) const = 0;
    // The configurations of one function that the IDE offers; the client's error unchanged.
    virtual boost::asio::awaitable<std::expected<ModelListResponse, http::HTTPRequestError>> get_model_list(
        const chat::AgentContext& context, ModelListRequest request) const = 0;
};

// The client context of back-end calls made for a request.
http::ClientContext client_context_of(const chat::AgentContext& context);

// The gateway over the HTTP client: JSON bodies posted to the gateway's paths with the common
// headers, up to three attempts for client network errors, the backup base URL after a failed
// name lookup.
class HttpModelGateway final : public ModelGateway {
public:
    explicit HttpModelGateway(http::LlmApiPaths paths, std::shared_ptr<http::HttpSettings> settings = nullptr);

    boost::asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> get_model_detail_param(
        const chat::AgentContext& context, DetailParamRequest request) const override;
    boost::asio::awaitable<std::expected<AutoModelSelectionResponse, http::HTTPRequestError>> get_auto_model_info(
        const chat::AgentContext& context, AutoModelSelectionRequest request) const override;
    boost::asio::awaitable<std::expected<ModelListResponse, http::HTTPRequestError>> get_model_list(
        const chat::AgentContext& context, ModelListRequest request) const override;

private:
    http::HTTPClient client_for(const chat::AgentContext& context) const;

    http::LlmApiPaths paths_;
    std::shared_ptr<http::HttpSettings> settings_;
};

// The gateway the model catalogue uses: the installed one, else one over the default paths.
void install_model_gateway(std::shared_ptr<const ModelGateway> gateway);
std::shared_ptr<const ModelGateway> installed_model_gateway();

// The model list of one function from the gateway, in the trace span "get_model_list".
boost::asio::awaitable<std::expected<ModelListResponse, http::HTTPRequestError>> get_model_list(
    const ModelGateway& gateway, const chat::AgentContext& context, ModelListRequest request);

}  // namespace corvo::model
