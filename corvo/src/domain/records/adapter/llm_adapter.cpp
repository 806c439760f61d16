#include "domain/records/adapter/llm_adapter.hpp"

namespace corvo::adapter {

namespace {

http::HTTPRequestError not_available(std::string what) {
    http::HTTPRequestError e;
    e.kind = http::HTTPRequestError::Kind::default_error;
    e.code = 2000000;
    e.message = std::move(what) + " is not available";
    return e;
}

}  // namespace

boost::asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> LLMAdapter::llm_raw_chat(
    chat::AgentContext, model::CustomModel, LLMRawChatRequest, std::string,
    std::optional<base::CancellationToken>) {
    co_return std::unexpected(model::ModelCallError::of(model::ModelCallError::Kind::system, "model gateway is not available"));
}

boost::asio::awaitable<std::string> LLMAdapter::get_ide_base_url(chat::AgentContext) { co_return std::string(); }

GatewayResult<ModelCommonResponse> LLMAdapter::connect_model(chat::AgentContext, ModelConnectRequest) {
    co_return std::unexpected(not_available("connect_model"));
}

GatewayResult<ModelCommonResponse> LLMAdapter::update_model(chat::AgentContext, ModelUpdateRequest) {
    co_return std::unexpected(not_available("update_model"));
}

GatewayResult<ModelCommonResponse> LLMAdapter::add_model(chat::AgentContext, ModelAddRequest) {
    co_return std::unexpected(not_available("add_model"));
}

GatewayResult<ProvidersListResponse> LLMAdapter::get_providers(chat::AgentContext) {
    co_return std::unexpected(not_available("get_providers"));
}

GatewayResult<GetModelSelectionModesResponse> LLMAdapter::get_model_selection_mode_info(chat::AgentContext) {
    co_return std::unexpected(not_available("get_model_selection_mode_info"));
}

boost::asio::awaitable<std::expected<model::DetailParamResponse, model::ModelManagerError>>
LLMAdapter::get_model_detail_param(chat::AgentContext, model::DetailParamRequest) {
    co_return std::unexpected(model::ModelManagerError{model::ModelManagerError::Kind::FetchModelParamError,
                                                       http::display_text(not_available("get_model_detail_param"))});
}

GatewayResult<model::AutoModelSelectionResponse> LLMAdapter::get_auto_model_info(chat::AgentContext,
                                                                                model::AutoModelSelectionRequest) {
    co_return std::unexpected(not_available("get_auto_model_info"));
}

GatewayResult<model::ModelListResponse> LLMAdapter::get_model_list(chat::AgentContext, model::ModelListRequest) {
    co_return std::unexpected(not_available("get_model_list"));
}

}  // namespace corvo::adapter

namespace corvo::adapter {

std::string corvo_json_debug(ModelUpdateAction a) { return a == ModelUpdateAction::update ? "Update" : "Delete"; }

}  // namespace corvo::adapter

namespace corvo::json {

Result<adapter::ModelUpdateAction> Codec<adapter::ModelUpdateAction>::decode(const bj::value& v, DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"update", "delete"};
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "a string"));
    if (v.get_string() == "update") return adapter::ModelUpdateAction::update;
    if (v.get_string() == "delete") return adapter::ModelUpdateAction::del;
    return std::unexpected(ctx.error("unknown variant `" + std::string(v.get_string()) + "`, expected " + one_of(names)));
}

}  // namespace corvo::json
