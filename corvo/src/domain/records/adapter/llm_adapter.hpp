#pragma once
// The model gateway adapter: back-end calls made for the IDE's requests.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/json_codec.hpp"
#include "domain/records/adapter/llm_raw_chat_request.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/adapter/model_management_records.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/common/service_error.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_list_records.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/records/model/model_call_error.hpp"
#include "infrastructure/http/http_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

struct TeamAgentListRequest {
    std::optional<std::uint32_t> page_index;
    std::optional<std::uint32_t> page_size;
    std::optional<std::string> search_key_word;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
};
CORVO_JSON_RECORD(TeamAgentListRequest, (), (page_index, page_size, search_key_word, sort_by, sort_order))

struct TeamAgentListItem {
    std::string agent_id;
    std::string name;
    std::int32_t version = 0;
    std::int32_t agent_state = 0;
    std::int32_t agent_env = 0;
    std::optional<std::int32_t> agent_status;
    std::string created_by;
    std::int64_t last_updated_at = 0;
    std::optional<std::string> avatar;
    std::optional<std::string> avatar_url;
    std::optional<std::string> description;
};
CORVO_JSON_RECORD(TeamAgentListItem, (),
                  (agent_id, name, version, agent_state, agent_env, agent_status, created_by, last_updated_at, avatar,
                   avatar_url, description))
// The IDE reads every key of an item: an absent member is written as null.
constexpr json::RecordOptions corvo_json_options(const TeamAgentListItem*) { return {.null_for_absent = true}; }

struct TeamAgentListResponse {
    std::vector<TeamAgentListItem> agents;
    std::int32_t count = 0;
    std::int32_t code = 0;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(TeamAgentListResponse, (), (agents, count, code, message))

template <class T>
using GatewayResult = boost::asio::awaitable<std::expected<T, http::HTTPRequestError>>;

// Every call an implementation leaves out fails as not available.
class LLMAdapter {
public:
    virtual ~LLMAdapter() = default;

    // ---- model calls ----
    // Starts the raw chat of `request`: the gateway's event stream, whose transport failures
    // arrive as its items. Fails before anything is sent when the request cannot be prepared.
    virtual boost::asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> llm_raw_chat(
        chat::AgentContext context, model::CustomModel model, LLMRawChatRequest request,
        std::string span_id, std::optional<base::CancellationToken> token);
    // Whether `llm_raw_chat` fails for `model` before it reads the request; by default it does not.
    virtual bool refuses_at_once(const model::CustomModel& model) const;
    // The base URL a fresh gateway client for the context sends to now.
    virtual boost::asio::awaitable<std::string> get_ide_base_url(chat::AgentContext context);
    virtual GatewayResult<ModelCommonResponse> connect_model(chat::AgentContext context,
                                                             ModelConnectRequest request);
    virtual GatewayResult<ModelCommonResponse> update_model(chat::AgentContext context,
                                                            ModelUpdateRequest request);
    virtual GatewayResult<ModelCommonResponse> add_model(chat::AgentContext context, ModelAddRequest request);
    virtual GatewayResult<ProvidersListResponse> get_providers(chat::AgentContext context);
    virtual GatewayResult<GetModelSelectionModesResponse> get_model_selection_mode_info(
        chat::AgentContext context);

    // ---- the model catalogue ----
    // The catalogue of the request's function with the raw bytes of the reply headers
    // "x-request-at" and "x-request-pin"; a failed request or an undecodable reply is a
    // FetchModelParamError with the client's text.
    virtual boost::asio::awaitable<std::expected<model::DetailParamResponse, model::ModelManagerError>>
    get_model_detail_param(chat::AgentContext context, model::DetailParamRequest request);
    // The auto-mode pick with the raw bytes of the same two headers; the client's error unchanged.
    virtual GatewayResult<model::AutoModelSelectionResponse> get_auto_model_info(
        chat::AgentContext context, model::AutoModelSelectionRequest request);
    // The configurations of one function that the IDE offers; the client's error unchanged.
    virtual GatewayResult<model::ModelListResponse> get_model_list(chat::AgentContext context,
                                                                   model::ModelListRequest request);
};

// Until the back-end calls exist: every call fails, nothing claims success.
class UnavailableLLMAdapter final : public LLMAdapter {};

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentListRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentListItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TeamAgentListResponse);
