#include "domain/records/adapter/llm_adapter.hpp"

#include "corvo/base/json_tagged.hpp"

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

bool LLMAdapter::refuses_at_once(const model::CustomModel&) const { return false; }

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

// The spelling as a string, or as an object whose only key is the spelling, with null.
Result<adapter::ModelUpdateAction> Codec<adapter::ModelUpdateAction>::decode(const bj::value& v, DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"update", "delete"};
    auto form = tagged_form(v, ctx);
    if (!form) return std::unexpected(std::move(form.error()));
    const std::string_view name = form->name;
    const bj::value* unit = form->payload;
    std::optional<adapter::ModelUpdateAction> action;
    if (name == "update") action = adapter::ModelUpdateAction::update;
    else if (name == "delete") action = adapter::ModelUpdateAction::del;
    if (!action) {
        const std::string shown = ctx.in_secret() ? std::string(secret_mask) : std::string(name);
        return std::unexpected(ctx.error("unknown variant `" + shown + "`, expected " + one_of(names)));
    }
    if (unit && !unit->is_null()) return std::unexpected(invalid_type(ctx, *unit, "unit"));
    return *action;
}

Result<adapter::StringOrInt> Codec<adapter::StringOrInt>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) {
        const std::string_view s = v.get_string();
        if (s.empty()) return std::unexpected(ctx.error("cannot parse integer from empty string"));
        const bool negative = s.front() == '-';
        std::string_view digits = s.front() == '+' || negative ? s.substr(1) : s;
        if (digits.empty()) return std::unexpected(ctx.error("invalid digit found in string"));
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::unexpected(ctx.error("invalid digit found in string"));
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else magnitude = magnitude * 10 + d;
        }
        constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            if (overflow || magnitude > max_positive + 1)
                return std::unexpected(ctx.error("number too small to fit in target type"));
            return adapter::StringOrInt{magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                                      : -static_cast<std::int64_t>(magnitude)};
        }
        if (overflow || magnitude > max_positive)
            return std::unexpected(ctx.error("number too large to fit in target type"));
        return adapter::StringOrInt{static_cast<std::int64_t>(magnitude)};
    }
    if (v.is_int64()) return adapter::StringOrInt{v.get_int64()};
    return std::unexpected(ctx.error("data did not match any variant of untagged enum StringOrInt"));
}

}  // namespace corvo::json
